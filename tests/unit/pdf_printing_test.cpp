// PDF printing end to end: a job through the pipeline, downloaded from a loopback server,
// composed on the job's sheet and printed on a virtual IPP printer behind a private CUPS; the
// printer's own record of the job is the proof.
#include "quireline_ext/printing/pdf_printing.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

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

namespace {

using lumaquill::test::read_file;

TEST(SheetForJob, PaperMarginsAndResolutionFromTheOptions) {
  quireline::QueueCapabilities queue;
  queue.media = {{"na_letter_8.5x11in", 215900, 279400, 635, 635, 635, 635},
                 {"iso_a4_210x297mm", 210000, 297000, 400, 500, 600, 700}};
  queue.media_default = "na_letter_8.5x11in";
  queue.resolution_default = quireline::QueueResolution{300, 300};

  auto a4 = quireline::sheetForJob(queue, {{"media", "iso_a4_210x297mm"}, {"printer-resolution", "1200x600dpi"}});
  EXPECT_NEAR(a4.width_pt, 595.276, 0.001);
  EXPECT_NEAR(a4.height_pt, 841.89, 0.001);
  EXPECT_NEAR(a4.printable_left_pt, 400 * 72.0 / 25400, 1e-9);
  EXPECT_NEAR(a4.printable_top_pt, 700 * 72.0 / 25400, 1e-9);
  EXPECT_EQ(a4.dpi_x, 1200);
  EXPECT_EQ(a4.dpi_y, 600);

  auto defaults = quireline::sheetForJob(queue, {});
  EXPECT_NEAR(defaults.width_pt, 612, 0.001);
  EXPECT_NEAR(defaults.height_pt, 792, 0.001);
  EXPECT_EQ(defaults.dpi_x, 300);

  auto unknown = quireline::sheetForJob(queue, {{"media", "iso_a3_297x420mm"}, {"printer-resolution", "fast"}});
  EXPECT_NEAR(unknown.width_pt, 612, 0.001) << "a paper the queue lacks falls back to one it has";
  EXPECT_EQ(unknown.dpi_x, 300);

  for (const char* landscape : {"4", "5"}) {
    auto turned = quireline::sheetForJob(queue, {{"media", "iso_a4_210x297mm"}, {"orientation-requested", landscape}});
    EXPECT_NEAR(turned.width_pt, 841.89, 0.001) << landscape;
    EXPECT_NEAR(turned.height_pt, 595.276, 0.001) << landscape;
  }
  auto portrait = quireline::sheetForJob(queue, {{"media", "iso_a4_210x297mm"}, {"orientation-requested", "3"}});
  EXPECT_NEAR(portrait.width_pt, 595.276, 0.001);

  auto bare = quireline::sheetForJob(quireline::QueueCapabilities{}, {});
  EXPECT_NEAR(bare.width_pt, 595.276, 0.001);
  EXPECT_EQ(bare.dpi_x, 600);
}

struct Report {
  PrintStatus status;
  std::optional<quireline::JobFailure> failure;
};

struct RecordingSink : quireline::StatusSink {
  std::mutex mutex;
  std::vector<Report> reports;  // guarded by mutex
  void report(const std::string&, PrintStatus status, const std::optional<quireline::JobFailure>& failure) override {
    std::lock_guard lock(mutex);
    reports.push_back({status, failure});
  }
  bool ended() {
    std::lock_guard lock(mutex);
    return !reports.empty() && reports.back().status != PrintStatus::Printing;
  }
};

class PdfPrintingOnCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups_ = &PrivateCups::shared(); }
  void SetUp() override {
    ASSERT_TRUE(cups_->ok()) << cups_->failure();
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::vector<Report> print(const std::string& url, const std::string& queue, quireline::PrintOptions options) {
    auto backend = std::make_shared<quireline::SpoolerPrintBackend>(quireline::makeQueuePrintTicketServices());
    lumaquill::Runtime runtime(2);
    auto pipeline = std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), backend);
    auto sink = std::make_shared<RecordingSink>();
    runtime.run([&]() -> asio::awaitable<int> {
      auto names = co_await pipeline->refreshPrinters();
      if (!names) co_return 1;
      // A named job: GCC 12 destroys a braced temporary inside a co_await expression twice.
      quireline::PrintJob job{"e2e", url, queue, options};
      co_await pipeline->submit(job, sink);
      for (int i = 0; i < 3000 && !sink->ended(); ++i) {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return 0;
    });
    std::lock_guard lock(sink->mutex);
    return sink->reports;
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
  fs::remove(source);

  quireline::PrintOptions options;
  options.copies = 2;
  options.pageSize = " a4 ";
  options.duplex = "Two-sided long edge";
  options.color = "Grayscale";
  size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
  auto reports = print(server_.url("/invoice.pdf"), PrivateCups::kColorQueue, options);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, PrintStatus::Printing);
  ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;

  auto received = cups_->wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(received) << "the printer recorded no job";
  EXPECT_EQ(received->attribute("copies"), "2");
  EXPECT_EQ(received->attribute("sides"), "two-sided-long-edge");
  EXPECT_EQ(received->attribute("print-color-mode"), "monochrome");
  EXPECT_NE(received->attribute("media-col").find("x-dimension=21000 y-dimension=29700"), std::string::npos)
      << received->attribute("media-col");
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
  ASSERT_TRUE(ink.any);
  EXPECT_NEAR(ink.top_pt + ink.bottom_pt, 841.89, 3) << "centred vertically";
  EXPECT_NEAR(ink.left_pt + ink.right_pt, 595.276, 3) << "centred horizontally";
  EXPECT_NEAR((ink.bottom_pt - ink.top_pt) / (ink.right_pt - ink.left_pt), 595.0 / 842.0, 0.01) << "not rotated";
  EXPECT_GT(ink.right_pt - ink.left_pt, 595.276 * 0.95) << "fitted to the sheet's width";

  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "download and composed copy are both deleted";
}

TEST_F(PdfPrintingOnCups, FailuresNameTheStepAndLeaveNoJob) {
  lumaquill::test::write_password_pdf(temp_.path() / "locked.pdf");
  server_.route("/locked.pdf", lumaquill::test::ok_route("application/pdf", read_file(temp_.path() / "locked.pdf")));
  fs::remove(temp_.path() / "locked.pdf");
  server_.route("/photo.png", lumaquill::test::ok_route("image/png", "png"));

  size_t seen = cups_->recorded_jobs(PrivateCups::kMonoQueue).size();
  auto locked = print(server_.url("/locked.pdf"), PrivateCups::kMonoQueue, {});
  ASSERT_EQ(locked.size(), 2u);
  ASSERT_EQ(locked[1].status, PrintStatus::Failed);
  EXPECT_EQ(locked[1].failure->message, "PDF printing failed: Poppler failed to load the document (error 4)");

  quireline::PrintOptions duplex;
  duplex.duplex = "Two-sided long edge";
  auto simplex = print(server_.url("/locked.pdf"), PrivateCups::kMonoQueue, duplex);
  ASSERT_EQ(simplex.size(), 1u);
  EXPECT_EQ(simplex[0].failure->message,
            "Print ticket error: Printer does not support duplex 'Two-sided long edge'. Supported: One-sided");

  // A path this build lacks still ends in a clear failure.
  auto image = print(server_.url("/photo.png"), PrivateCups::kMonoQueue, {});
  ASSERT_EQ(image.size(), 2u);
  EXPECT_EQ(image[1].failure->message, "Image printing failed: image printing is not available in this build");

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
  EXPECT_EQ(cups_->recorded_jobs(PrivateCups::kMonoQueue).size(), seen + 1);
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(temp_.path()); })) << "a download or composed copy was left";
}

TEST_F(PdfPrintingOnCups, DirectCallsReportTicketAndQueueProblems) {
  const fs::path pdf = temp_.path() / "a.pdf";
  lumaquill::test::write_test_pdf(pdf, {{595, 842, ""}});
  auto no_queue = quireline::printPdf("NoSuchQueue", pdf, "<ticket/>");
  ASSERT_FALSE(no_queue.ok());
  EXPECT_EQ(no_queue.error(), "Print Ticker Error");
}

}  // namespace
