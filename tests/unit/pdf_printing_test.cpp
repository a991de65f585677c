// PDF printing end to end: a job through the pipeline, downloaded from a loopback server,
// composed on the job's sheet and printed on a virtual IPP printer behind a private CUPS; the
// printer's own record of the job is the proof.
#include "quireline_ext/printing/pdf_printing.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness/recording_sink.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/pdf_fixtures.h"
#include "harness/private_cups.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "quireline_kit/pipeline.h"
#include "app/runtime.h"
#include "quireline_kit/spooler_print_backend.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using lumaquill::test::PrivateCups;
using lumaquill::test::wait_until;
using quireline::JobOptions;
using quireline::PrintStatus;
using namespace std::chrono_literals;

namespace quireline {
// Readable job options in failure messages.
void PrintTo(const JobOption& option, std::ostream* out) { *out << option.name << '=' << option.value; }
}  // namespace quireline

namespace {

using lumaquill::test::read_file;

// Checks how a queue's papers and a job's options become the sheet a page is laid out on: the
// job's own choice first, then the queue's default, then a built-in A4 at 600 dpi when the queue
// reports nothing at all.
TEST(SheetForJob, PaperMarginsAndResolutionFromTheOptions) {
  quireline::QueueCapabilities queue;
  // Sizes and margins are in micrometres, 25400 to the inch, so 215900 becomes 215900 * 72 / 25400
  // = 612 pt. The four A4 margins all differ, so taking the wrong side shows up: the checks below
  // expect the first (400) at the left and the last (700) at the top.
  queue.media = {{"na_letter_8.5x11in", 215900, 279400, 635, 635, 635, 635},
                 {"iso_a4_210x297mm", 210000, 297000, 400, 500, 600, 700}};
  queue.media_default = "na_letter_8.5x11in";
  queue.resolution_default = quireline::QueueResolution{300, 300};

  // The two resolutions differ on purpose, so swapped axes would fail.
  auto a4 = quireline::sheetForJob(queue, {{"media", "iso_a4_210x297mm"}, {"printer-resolution", "1200x600dpi"}});
  EXPECT_NEAR(a4.width_pt, 595.276, 0.001);
  EXPECT_NEAR(a4.height_pt, 841.89, 0.001);
  EXPECT_NEAR(a4.printable_left_pt, 400 * 72.0 / 25400, 1e-9);
  EXPECT_NEAR(a4.printable_top_pt, 700 * 72.0 / 25400, 1e-9);
  EXPECT_EQ(a4.dpi_x, 1200);
  EXPECT_EQ(a4.dpi_y, 600);

  // With no options, both the paper and the resolution must come from the queue's defaults.
  auto defaults = quireline::sheetForJob(queue, {});
  EXPECT_NEAR(defaults.width_pt, 612, 0.001);
  EXPECT_NEAR(defaults.height_pt, 792, 0.001);
  EXPECT_EQ(defaults.dpi_x, 300);

  // Neither value can be used: A3 is not among the queue's papers and "fast" is no resolution.
  // Each falls back by itself to the queue's default, and the call still yields a sheet.
  auto unknown = quireline::sheetForJob(queue, {{"media", "iso_a3_297x420mm"}, {"printer-resolution", "fast"}});
  EXPECT_NEAR(unknown.width_pt, 612, 0.001) << "a paper the queue lacks falls back to one it has";
  EXPECT_EQ(unknown.dpi_x, 300);

  // In IPP, 4 is landscape and 5 is reverse landscape. Both swap width and height, so A4 becomes
  // 841.89 x 595.276 pt; which way the page is turned makes no difference to the size.
  for (const char* landscape : {"4", "5"}) {
    auto turned = quireline::sheetForJob(queue, {{"media", "iso_a4_210x297mm"}, {"orientation-requested", landscape}});
    EXPECT_NEAR(turned.width_pt, 841.89, 0.001) << landscape;
    EXPECT_NEAR(turned.height_pt, 595.276, 0.001) << landscape;
  }
  // 3 is IPP's portrait, so an orientation that is given but upright must leave the paper as it
  // is.
  auto portrait = quireline::sheetForJob(queue, {{"media", "iso_a4_210x297mm"}, {"orientation-requested", "3"}});
  EXPECT_NEAR(portrait.width_pt, 595.276, 0.001);

  auto bare = quireline::sheetForJob(quireline::QueueCapabilities{}, {});
  EXPECT_NEAR(bare.width_pt, 595.276, 0.001);
  EXPECT_EQ(bare.dpi_x, 600);
}

using lumaquill::test::RecordingSink;
using lumaquill::test::Report;

using lumaquill::test::print_through_pipeline;

// Passes everything on to other queues and counts how often a queue is read and handed a job.
class CountingQueues : public quireline::PrintQueues {
 public:
  explicit CountingQueues(std::shared_ptr<quireline::PrintQueues> inner) : inner_(std::move(inner)) {}

  quireline::Result<std::vector<quireline::PrinterEntry>> list() override { return inner_->list(); }
  // Counts before asking the inner queues, so a read that fails is counted too. A successful
  // reading is wrapped, because submissions go through the reading and not through this class.
  quireline::Result<std::unique_ptr<quireline::QueueReading>> read(const std::string& name) override {
    ++reads;
    auto reading = inner_->read(name);
    if (!reading) return quireline::Err(reading.error());
    return std::unique_ptr<quireline::QueueReading>(std::make_unique<Reading>(std::move(*reading), submissions));
  }

  std::atomic<int> reads{0};
  std::atomic<int> submissions{0};

 private:
  class Reading : public quireline::QueueReading {
   public:
    // Owns the inner reading but only refers to the counter, which lives in CountingQueues; the
    // queues must therefore outlive every reading they hand out.
    Reading(std::unique_ptr<quireline::QueueReading> inner, std::atomic<int>& submissions)
        : inner_(std::move(inner)), submissions_(submissions) {}
    const std::string& name() const override { return inner_->name(); }
    const quireline::QueueCapabilities& capabilities() const override { return inner_->capabilities(); }
    JobOptions supportedJobOptions(const JobOptions& options) override { return inner_->supportedJobOptions(options); }
    quireline::Result<int> submitPdfJob(const fs::path& pdf, const std::string& job_name,
                                        const JobOptions& options) override {
      // Counted before the call, so the number is of attempts, including those the spooler
      // refuses.
      ++submissions_;
      return inner_->submitPdfJob(pdf, job_name, options);
    }

   private:
    std::unique_ptr<quireline::QueueReading> inner_;
    std::atomic<int>& submissions_;
  };

  const std::shared_ptr<quireline::PrintQueues> inner_;
};

// Runs jobs through the real pipeline against one private CUPS shared by the tests, while each
// test has its own HTTP server and temporary folder. Since the printer's record outlives a test, a
// test notes how many jobs are recorded before it prints and looks only at those after.
class PdfPrintingOnCups : public ::testing::Test {
 protected:
  // Runs before the first SetUp, so the shared CUPS is obtained before TMPDIR names a folder that
  // belongs to a single test.
  static void SetUpTestSuite() { cups_ = &PrivateCups::shared(); }
  // Points TMPDIR at the test's own folder, so downloads and composed copies land there and an
  // empty folder proves they were deleted. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(cups_->ok()) << cups_->failure();
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  // Runs before the fixture's members are destroyed, so TMPDIR no longer names temp_ when that
  // goes.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Takes the queues as a parameter so that a test can put a counting wrapper round the system's
  // own and otherwise print the same way.
  std::vector<Report> print(const std::string& url, const std::string& queue, quireline::PrintOptions options,
                            std::shared_ptr<quireline::PrintQueues> queues = quireline::systemPrintQueues()) {
    return print_through_pipeline(std::make_shared<quireline::SpoolerPrintBackend>(std::move(queues)), url, queue,
                                  options);
  }

  static PrivateCups* cups_;
  lumaquill::test::TempDir temp_;
  lumaquill::test::HttpTestServer server_;
};
PrivateCups* PdfPrintingOnCups::cups_ = nullptr;

TEST_F(PdfPrintingOnCups, JobArrivesWithItsOptionsAndComposedPages) {
  const fs::path source = temp_.path() / "source.bin";
  lumaquill::test::write_test_pdf(source, {{595, 842, "portrait page"}, {842, 595, ""}});
  server_.route("/invoice.pdf", lumaquill::test::ok_route("application/pdf", read_file(source)));
  // The folder has to hold nothing but the job's own files, or the check for an empty folder at
  // the end could not pass.
  fs::remove(source);

  quireline::PrintOptions options;
  options.copies = 2;
  // The spaces and lower case are deliberate: the name must still be matched to A4.
  options.pageSize = " a4 ";
  options.duplex = "Two-sided long edge";
  options.color = "Grayscale";
  // The queue is shared with other tests, so earlier jobs are counted first and wait_for_job is
  // told to look past them.
  size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
  auto reports = print(server_.url("/invoice.pdf"), PrivateCups::kColorQueue, options);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, PrintStatus::Printing);
  // The streamed message is evaluated only when the check fails, so the absent failure of a
  // successful job is not dereferenced.
  ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;

  auto received = cups_->wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(received) << "the printer recorded no job";
  EXPECT_EQ(received->attribute("copies"), "2");
  EXPECT_EQ(received->attribute("sides"), "two-sided-long-edge");
  EXPECT_EQ(received->attribute("print-color-mode"), "monochrome");
  // The printer records media-col in hundredths of a millimetre, so 210 x 297 mm reads 21000 x
  // 29700, a tenth of the micrometre figures in QueueMedia.
  EXPECT_NE(received->attribute("media-col").find("x-dimension=21000 y-dimension=29700"), std::string::npos)
      << received->attribute("media-col");
  // The job carries a temporary file's name, not the "invoice.pdf" of the URL.
  EXPECT_TRUE(received->attribute("job-name").starts_with(".tmp")) << received->attribute("job-name");

  // Each page once (the printer makes the copies), both on A4, the landscape one fitted and centred.
  auto pages = lumaquill::test::render_pdf(received->document);
  ASSERT_EQ(pages.size(), 2u);
  for (const auto& page : pages) {
    EXPECT_NEAR(page.width_pt, 595.276, 0.5);
    EXPECT_NEAR(page.height_pt, 841.89, 0.5);
  }
  EXPECT_NE(pages[0].text.find("portrait page"), std::string::npos) << "still vector text";
  // The spooler's own filters may shrink the page into the printable area; the shape and the
  // centre are what composition decided.
  const auto& ink = pages[1].ink;
  // The edges mean something only if the page has ink at all.
  ASSERT_TRUE(ink.any);
  // Equal gaps above and below make top plus bottom equal the sheet's height. Fitted to 595.276 pt
  // wide, the landscape page is about 420.7 pt high, so its ink runs from about 210.6 to 631.3,
  // which adds up to 841.9. Shrinking about the centre leaves that sum unchanged.
  EXPECT_NEAR(ink.top_pt + ink.bottom_pt, 841.89, 3) << "centred vertically";
  EXPECT_NEAR(ink.left_pt + ink.right_pt, 595.276, 3) << "centred horizontally";
  // Height over width is 595 / 842, about 0.707; a page turned by 90 degrees would give about
  // 1.415.
  EXPECT_NEAR((ink.bottom_pt - ink.top_pt) / (ink.right_pt - ink.left_pt), 595.0 / 842.0, 0.01) << "not rotated";
  // The 5 percent leaves room for the shrinking by the spooler's filters.
  EXPECT_GT(ink.right_pt - ink.left_pt, 595.276 * 0.95) << "fitted to the sheet's width";

  // Polls, because the final report may arrive before the files are gone.
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "download and composed copy are both deleted";
}

// Every queue read asks the spooler, and behind an ipp:// queue the printer too; a job does it
// once, and its ticket, layout and submission all work from that reading.
TEST_F(PdfPrintingOnCups, AJobReadsItsQueueOnce) {
  const fs::path source = temp_.path() / "source.bin";
  lumaquill::test::write_test_pdf(source, {{612, 792, "letter page"}});
  server_.route("/letter.pdf", lumaquill::test::ok_route("application/pdf", read_file(source)));
  fs::remove(source);

  quireline::PrintOptions options;
  options.copies = 2;
  options.pageSize = "Letter";
  options.duplex = "Two-sided short edge";
  options.resolution = "1200 x 600 dpi";
  auto queues = std::make_shared<CountingQueues>(quireline::systemPrintQueues());
  size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
  auto reports = print(server_.url("/letter.pdf"), PrivateCups::kColorQueue, options, queues);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
  // A second read by the ticket, the layout or the submission would make this 2.
  EXPECT_EQ(queues->reads.load(), 1);
  EXPECT_EQ(queues->submissions.load(), 1);

  auto received = cups_->wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(received) << "the printer recorded no job";
  EXPECT_EQ(received->attribute("copies"), "2");
  EXPECT_EQ(received->attribute("sides"), "two-sided-short-edge");
  EXPECT_NE(received->attribute("media-col").find("x-dimension=21590 y-dimension=27940"), std::string::npos)
      << received->attribute("media-col");
}

// Sends three jobs that fail at different points, then a good one. The number of reports tells how
// far each got: a failure while building the ticket comes alone, a later one follows a Printing
// report.
TEST_F(PdfPrintingOnCups, FailuresNameTheStepAndLeaveNoJob) {
  lumaquill::test::write_password_pdf(temp_.path() / "locked.pdf");
  server_.route("/locked.pdf", lumaquill::test::ok_route("application/pdf", read_file(temp_.path() / "locked.pdf")));
  fs::remove(temp_.path() / "locked.pdf");
  server_.route("/photo.png", lumaquill::test::ok_route("image/png", "png"));

  // Taken before the failing jobs, so that one of them reaching the printer would be found first
  // by wait_for_job below.
  size_t seen = cups_->recorded_jobs(PrivateCups::kMonoQueue).size();
  auto locked = print(server_.url("/locked.pdf"), PrivateCups::kMonoQueue, {});
  // The password only matters once the document is opened for composition, which is after Printing
  // has been reported.
  ASSERT_EQ(locked.size(), 2u);
  ASSERT_EQ(locked[1].status, PrintStatus::Failed);
  EXPECT_EQ(locked[1].failure->message, "PDF printing failed: Poppler failed to load the document (error 4)");

  quireline::PrintOptions duplex;
  duplex.duplex = "Two-sided long edge";
  // The same locked document, yet the error is about the ticket: the options are checked against
  // the queue before the PDF is opened.
  auto simplex = print(server_.url("/locked.pdf"), PrivateCups::kMonoQueue, duplex);
  ASSERT_EQ(simplex.size(), 1u);
  EXPECT_EQ(simplex[0].failure->message,
            "Print ticket error: Printer does not support duplex 'Two-sided long edge'. Supported: One-sided");

  // A document another path cannot open ends there too.
  auto image = print(server_.url("/photo.png"), PrivateCups::kMonoQueue, {});
  ASSERT_EQ(image.size(), 2u);
  EXPECT_EQ(image[1].failure->message, "Image printing failed: Failed to open the document");

  // The queue takes jobs in order: a good job printed now is the next the printer records,
  // unless one of the failures above reached it after all.
  lumaquill::test::write_test_pdf(temp_.path() / "later.pdf", {{595, 842, "later job"}});
  server_.route("/later.pdf", lumaquill::test::ok_route("application/pdf", read_file(temp_.path() / "later.pdf")));
  fs::remove(temp_.path() / "later.pdf");
  auto later = print(server_.url("/later.pdf"), PrivateCups::kMonoQueue, {});
  ASSERT_EQ(later.size(), 2u);
  ASSERT_EQ(later[1].status, PrintStatus::Success) << later[1].failure->message;
  auto next = cups_->wait_for_job(PrivateCups::kMonoQueue, seen);
  ASSERT_TRUE(next) << "the printer recorded no job";
  auto pages = lumaquill::test::render_pdf(next->document);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].text.find("later job"), std::string::npos) << "a failed job reached the printer";
  // Exactly one new record, so no failed job arrived behind the good one either.
  EXPECT_EQ(cups_->recorded_jobs(PrivateCups::kMonoQueue).size(), seen + 1);
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "a download or composed copy was left";
}

TEST_F(PdfPrintingOnCups, DirectCallsReportTicketAndQueueProblems) {
  const fs::path pdf = temp_.path() / "a.pdf";
  lumaquill::test::write_test_pdf(pdf, {{595, 842, ""}});
  // Calls the printing function without the pipeline, so the error comes without the "PDF printing
  // failed: " prefix that jobs get.
  auto no_queue = quireline::printPdf("NoSuchQueue", pdf, "<ticket/>");
  ASSERT_FALSE(no_queue.ok());
  EXPECT_EQ(no_queue.error(), "Print Ticker Error");
}

// A queue that changes under the job: its first reading offers A5 and two-sided colour printing,
// every later one offers neither. Jobs are recorded as the spooler would receive them, not sent.
class ChangingQueues : public quireline::PrintQueues {
 public:
  // Keeps rendered pages rather than a path, since the composed copy is deleted with its job.
  struct Submission {
    JobOptions options;
    std::vector<lumaquill::test::RenderedPage> pages;
  };

  quireline::Result<std::vector<quireline::PrinterEntry>> list() override {
    return std::vector<quireline::PrinterEntry>{{"Changing", std::nullopt, 0}};
  }
  quireline::Result<std::unique_ptr<quireline::QueueReading>> read(const std::string& name) override {
    quireline::QueueCapabilities queue;
    queue.media = {{"iso_a4_210x297mm", 210000, 297000, 0, 0, 0, 0}};
    queue.media_default = "iso_a4_210x297mm";
    queue.sides = {"one-sided"};
    queue.sides_default = "one-sided";
    queue.color_modes = {"monochrome"};
    queue.color_mode_default = "monochrome";
    queue.orientations = {3, 4};
    queue.orientation_default = 3;
    queue.resolutions = {{600, 600}};
    queue.resolution_default = quireline::QueueResolution{600, 600};
    queue.copies_max = 99;
    // The increment and the comparison are one atomic step, so exactly one reading gets the richer
    // offer, even if several are made at once.
    if (++reads == 1) {
      queue.media.push_back({"iso_a5_148x210mm", 148000, 210000, 0, 0, 0, 0});
      queue.sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
      queue.color_modes = {"monochrome", "color"};
    }
    return std::unique_ptr<quireline::QueueReading>(std::make_unique<Reading>(name, queue, *this));
  }

  std::atomic<int> reads{0};
  std::mutex mutex;
  std::vector<Submission> submissions;  // guarded by mutex

 private:
  class Reading : public quireline::QueueReading {
   public:
    Reading(std::string name, quireline::QueueCapabilities queue, ChangingQueues& owner)
        : name_(std::move(name)), queue_(std::move(queue)), owner_(owner) {}
    const std::string& name() const override { return name_; }
    const quireline::QueueCapabilities& capabilities() const override { return queue_; }
    // Filters nothing, so the recorded options are exactly those the job's ticket led to.
    JobOptions supportedJobOptions(const JobOptions& options) override { return options; }
    // Renders the file during the call, while it still exists, and holds the owner's mutex
    // throughout. The job id is the count after adding, so ids start at 1.
    quireline::Result<int> submitPdfJob(const fs::path& pdf, const std::string&, const JobOptions& options) override {
      std::lock_guard lock(owner_.mutex);
      owner_.submissions.push_back({options, lumaquill::test::render_pdf(pdf)});
      return static_cast<int>(owner_.submissions.size());
    }

   private:
    const std::string name_;
    // Each reading has its own copy, so what a later read offers cannot change a reading a job
    // already holds.
    const quireline::QueueCapabilities queue_;
    ChangingQueues& owner_;
  };
};

// A5, two-sided and colour exist only in the first reading. Should any step read the queue again,
// it would find none of them, and the job would fail or print with other options or on another
// sheet.
TEST(SnapshotPrinting, TicketValidatedAgainstTheJobsReadingPrintsWithItsOptions) {
  lumaquill::test::TempDir temp;
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  lumaquill::test::HttpTestServer server;
  const fs::path source = temp.path() / "source.bin";
  lumaquill::test::write_test_pdf(source, {{595, 842, "portrait page"}});
  server.route("/a.pdf", lumaquill::test::ok_route("application/pdf", read_file(source)));
  fs::remove(source);

  quireline::PrintOptions options;
  options.copies = 2;
  options.pageSize = "A5";
  options.duplex = "Two-sided short edge";
  options.color = "Color";
  options.orientation = "Landscape";
  auto queues = std::make_shared<ChangingQueues>();
  auto reports = print_through_pipeline(std::make_shared<quireline::SpoolerPrintBackend>(queues), server.url("/a.pdf"),
                                        "Changing", options);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
  EXPECT_EQ(queues->reads.load(), 1);

  std::lock_guard lock(queues->mutex);
  ASSERT_EQ(queues->submissions.size(), 1u);
  const auto& submitted = queues->submissions[0];
  // Only what the job asked for is sent: no resolution was chosen, so none appears, and
  // "Landscape" has become orientation 4.
  EXPECT_EQ(submitted.options, (JobOptions{{"copies", "2"},
                                           {"media", "iso_a5_148x210mm"},
                                           {"sides", "two-sided-short-edge"},
                                           {"print-color-mode", "color"},
                                           {"orientation-requested", "4"}}));
  ASSERT_EQ(submitted.pages.size(), 1u);
  // A5 is 148 x 210 mm, or 419.528 x 595.276 pt; landscape swaps the two, so the longer side is
  // now the width.
  EXPECT_NEAR(submitted.pages[0].width_pt, 595.276, 0.5) << "A5 turned for landscape";
  EXPECT_NEAR(submitted.pages[0].height_pt, 419.528, 0.5);
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp.path()); })) << "download and composed copy are both deleted";
  ::unsetenv("TMPDIR");
}

}  // namespace
