// The spooler seam against the private CUPS: queues listed with their type bits, capabilities
// as the printer states them (not as the driverless PPD flattens them), options the queue would
// refuse left out, and a PDF job arriving at the virtual printer with its options.
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/spooler_jobs.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <future>
#include <list>
#include <thread>

#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/stand_in_spooler.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"

using lumaquill::test::PrivateCups;
using quireline::JobOption;
using quireline::JobOptions;
using quireline::QueueResolution;

namespace {

class PrintQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups_ = &PrivateCups::shared(); }
  void SetUp() override { ASSERT_TRUE(cups_->ok()) << cups_->failure(); }
  static PrivateCups* cups_;
  lumaquill::test::TempDir temp_;
};
PrivateCups* PrintQueueTest::cups_ = nullptr;

const quireline::QueueMedia* find_media(const quireline::QueueCapabilities& caps, const std::string& k) {
  for (const auto& m : caps.media)
    if (m.keyword == k) return &m;
  return nullptr;
}

}  // namespace

TEST_F(PrintQueueTest, ListsEveryQueueWithItsTypeBits) {
  auto printers = quireline::listPrinters();
  ASSERT_TRUE(printers.ok()) << printers.error();
  auto find = [&](const std::string& name) {
    auto it = std::find_if(printers->begin(), printers->end(), [&](auto& p) { return p.name == name; });
    return it == printers->end() ? nullptr : &*it;
  };
  auto* color = find(PrivateCups::kColorQueue);
  auto* mono = find(PrivateCups::kMonoQueue);
  ASSERT_TRUE(color && mono);
  EXPECT_TRUE(color->attributes & CUPS_PRINTER_COLOR);
  EXPECT_TRUE(color->attributes & CUPS_PRINTER_DUPLEX);
  EXPECT_FALSE(mono->attributes & CUPS_PRINTER_COLOR);
  EXPECT_FALSE(mono->attributes & CUPS_PRINTER_DUPLEX);
  EXPECT_FALSE(color->server) << "a local queue has no server";
}

// libcups keeps its server per thread: another server is asked from a thread of its own.
std::string list_on(const std::string& server) {
  std::string outcome;
  std::thread([&] {
    cupsSetServer(server.c_str());
    auto printers = quireline::listPrinters();
    outcome = printers.ok() ? "listed " + std::to_string(printers->size()) : printers.error();
  }).join();
  return outcome;
}

TEST_F(PrintQueueTest, UnreachableSpoolerFailsTheListInsteadOfGivingAnEmptyOne) {
  EXPECT_EQ(list_on("127.0.0.1:9"), "Failed to retrieve printer list");
}

TEST_F(PrintQueueTest, SpoolerWithoutQueuesGivesAnEmptyList) {
  PrivateCups empty({});
  ASSERT_TRUE(empty.ok()) << empty.failure();
  EXPECT_EQ(list_on(empty.server()), "listed 0");
}

TEST_F(PrintQueueTest, CapabilitiesComeFromThePrinterAttributes) {
  auto color = quireline::queueCapabilities(PrivateCups::kColorQueue);
  ASSERT_TRUE(color.ok()) << color.error();
  // The driverless PPD keeps one resolution; the printer offers three, one of them not square.
  EXPECT_EQ(color->resolutions,
            (std::vector<QueueResolution>{{300, 300}, {600, 600}, {1200, 600}}));
  ASSERT_TRUE(color->resolution_default);
  EXPECT_EQ(*color->resolution_default, (QueueResolution{600, 600}));
  EXPECT_EQ(color->sides,
            (std::vector<std::string>{"one-sided", "two-sided-long-edge", "two-sided-short-edge"}));
  EXPECT_NE(std::find(color->color_modes.begin(), color->color_modes.end(), "color"), color->color_modes.end());
  EXPECT_EQ(color->media.size(), 5u);
  const auto* a4 = find_media(*color, "iso_a4_210x297mm");
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->width, 210000);
  EXPECT_EQ(a4->height, 297000);
  EXPECT_EQ(a4->left, 3000);
  EXPECT_EQ(a4->top, 3000);
  EXPECT_EQ(color->media_default, "iso_a4_210x297mm");
  EXPECT_GE(color->copies_max, 99);

  auto mono = quireline::queueCapabilities(PrivateCups::kMonoQueue);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(mono->sides, std::vector<std::string>{"one-sided"});
  EXPECT_EQ(mono->color_modes, std::vector<std::string>{"monochrome"});
  EXPECT_EQ(mono->resolutions, (std::vector<QueueResolution>{{300, 300}, {600, 600}, {1200, 1200}}));
  const auto* letter = find_media(*mono, "na_letter_8.5x11in");
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->width, 215900);
  EXPECT_EQ(letter->height, 279400);
  EXPECT_EQ(letter->left, 4230);
}

TEST_F(PrintQueueTest, UnknownQueueIsNotFound) {
  auto caps = quireline::queueCapabilities("NoSuchQueue");
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error(), "Printer not found: NoSuchQueue");
}

TEST_F(PrintQueueTest, OptionsTheQueueWouldRefuseAreLeftOut) {
  JobOptions asked{{"copies", "3"},
                   {"sides", "two-sided-long-edge"},
                   {"media", "iso_a5_148x210mm"},
                   {"print-color-mode", "color"},
                   {"printer-resolution", "1200dpi"},
                   {"orientation-requested", "4"}};
  auto mono = quireline::supportedJobOptions(PrivateCups::kMonoQueue, asked);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_EQ(*mono, (JobOptions{{"copies", "3"},
                               {"media", "iso_a5_148x210mm"},
                               {"printer-resolution", "1200dpi"},
                               {"orientation-requested", "4"}}));

  auto color = quireline::supportedJobOptions(
      PrivateCups::kColorQueue, {{"printer-resolution", "1200x600dpi"}, {"printer-resolution", "1200dpi"},
                                 {"media", "iso_a3_297x420mm"}, {"sides", "two-sided-short-edge"}});
  ASSERT_TRUE(color.ok()) << color.error();
  EXPECT_EQ(*color, (JobOptions{{"printer-resolution", "1200x600dpi"}, {"sides", "two-sided-short-edge"}}));
}

TEST_F(PrintQueueTest, SubmittedPdfArrivesWithItsOptions) {
  auto pdf = lumaquill::test::write_sample_pdf(temp_.path() / "invoice 7.pdf", 2);
  size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
  auto job = quireline::submitPdfJob(PrivateCups::kColorQueue, pdf, "invoice 7.pdf",
                                     {{"copies", "2"},
                                      {"sides", "two-sided-long-edge"},
                                      {"media", "na_letter_8.5x11in"},
                                      {"print-color-mode", "monochrome"}});
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_GT(*job, 0);
  auto received = cups_->wait_for_job(PrivateCups::kColorQueue, seen);
  ASSERT_TRUE(received) << "the printer recorded no job";
  EXPECT_EQ(received->attribute("job-name"), "invoice 7.pdf");
  EXPECT_EQ(received->attribute("copies"), "2");
  EXPECT_EQ(received->attribute("sides"), "two-sided-long-edge");
  EXPECT_EQ(received->attribute("print-color-mode"), "monochrome");
  EXPECT_NE(received->attribute("media-col").find("x-dimension=21590 y-dimension=27940"), std::string::npos)
      << received->attribute("media-col");
  EXPECT_EQ(received->document.extension(), ".pdf");
}

TEST_F(PrintQueueTest, SubmissionFailuresNameTheStep) {
  auto pdf = lumaquill::test::write_sample_pdf(temp_.path() / "a.pdf");
  auto no_queue = quireline::submitPdfJob("NoSuchQueue", pdf, "a.pdf", {});
  ASSERT_FALSE(no_queue.ok());
  EXPECT_EQ(no_queue.error(), "Failed to open printer");

  auto no_file = quireline::submitPdfJob(PrivateCups::kColorQueue, temp_.path() / "missing.pdf", "m.pdf", {});
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error(), "File I/O error");
}

TEST_F(PrintQueueTest, ReadFailureAfterTheJobWasCreatedCancelsTheJob) {
  // A folder opens like a file but cannot be read: the job exists by then and must not wait
  // for a document forever.
  std::string before;
  cups_->run_tool({"lpstat", "-h", cups_->server(), "-W", "all", "-o", PrivateCups::kMonoQueue}, &before);
  auto failed = quireline::submitPdfJob(PrivateCups::kMonoQueue, temp_.path(), "folder", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "File I/O error");
  std::string pending;
  cups_->run_tool({"lpstat", "-h", cups_->server(), "-W", "not-completed", "-o", PrivateCups::kMonoQueue},
                  &pending);
  EXPECT_EQ(pending, "");
  std::string all;
  cups_->run_tool({"lpstat", "-h", cups_->server(), "-W", "all", "-o", PrivateCups::kMonoQueue}, &all);
  EXPECT_GT(all.size(), before.size()) << "the job was never created, so nothing was cancelled";
}

namespace {

// A spooler that takes connections and never says a word: every connection is accepted and
// kept open, nothing is read or written.
class SilentSpooler {
 public:
  explicit SilentSpooler(unsigned short port)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentSpooler() {
    io_.stop();
    thread_.join();
  }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      held_.push_back(std::move(socket));
      accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<boost::asio::ip::tcp::socket> held_;  // touched by the io thread alone
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace

// A spooler that accepts the job's connection and then falls silent must not hold the worker:
// the submission gives up after the silence limit with the step's text.
TEST_F(PrintQueueTest, SilentSpoolerFailsTheSubmissionAfterTheLimit) {
  auto pdf = lumaquill::test::write_sample_pdf(temp_.path() / "a.pdf");
  auto spooler = std::make_unique<PrivateCups>(
      std::vector<lumaquill::test::VirtualPrinterSetup>{{"Quiet", PrivateCups::mono_simplex_attributes()}});
  ASSERT_TRUE(spooler->ok()) << spooler->failure();
  const std::string server = spooler->server();
  const auto port = static_cast<unsigned short>(std::stoi(server.substr(server.rfind(':') + 1)));

  std::shared_ptr<quireline::QueueReading> reading;
  std::thread([&] {
    cupsSetServer(server.c_str());
    auto read = quireline::makeSystemPrintQueues(std::chrono::seconds(1))->read("Quiet");
    if (read) reading = std::move(*read);
  }).join();
  ASSERT_TRUE(reading) << "the queue could not be read";

  // The same address, now answering nothing.
  spooler.reset();
  SilentSpooler silent(port);

  auto outcome = std::make_shared<std::promise<std::string>>();
  auto done = outcome->get_future();
  std::thread([reading, pdf, outcome] {
    auto job = reading->submitPdfJob(pdf, "a.pdf", {});
    outcome->set_value(job ? "job " + std::to_string(*job) : job.error());
  }).detach();
  ASSERT_EQ(done.wait_for(lumaquill::test::kEventLimit), std::future_status::ready)
      << "the submission still waits for the silent spooler";
  const std::string failure = done.get();
  EXPECT_TRUE(failure.starts_with("cupsCreateDestJob failed (returned ")) << failure;
  EXPECT_GE(silent.accepted(), 1) << "the job never reached the silent spooler";
}

namespace {

// Runs `call` on a thread of its own pointed at `server`, and gives its text once it has ended;
// none when it is still waiting at the limit (the thread is then left to the spooler's end).
std::optional<std::string> ended_text(const std::string& server, std::function<std::string()> call) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto done = outcome->get_future();
  std::thread([server, call = std::move(call), outcome] {
    cupsSetServer(server.c_str());
    outcome->set_value(call());
  }).detach();
  if (done.wait_for(lumaquill::test::kEventLimit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

template <class T>
std::string text_of(const quireline::Result<T>& result) {
  return result ? "answered" : result.error();
}
std::string text_of(const quireline::Status& status) { return status ? "answered" : status.error(); }

}  // namespace

// Every call the agent makes of the spooler ends by its limit, with the step's text, whether the
// spooler never answers or sends the head of an answer and stalls: none holds its worker, and
// with it a spooler slot or the follower, for the minutes libcups' default connection waits.
TEST_F(PrintQueueTest, EverySpoolerCallEndsByItsLimit) {
  using lumaquill::test::StandInSpooler;
  const auto limit = std::chrono::milliseconds(300);
  auto queues = quireline::makeSystemPrintQueues(limit);
  auto jobs = quireline::makeSystemSpoolerJobs(limit);
  const std::string silent = " (the spooler did not answer within 0.3 s)";
  struct Call {
    const char* what;
    std::function<std::string()> call;
    std::string failure;
  } calls[] = {
      {"list", [&] { return text_of(queues->list()); }, "Failed to retrieve printer list"},
      {"read", [&] { return text_of(queues->read("Quiet")); }, "Cannot get print capabilities" + silent},
      {"active jobs", [&] { return text_of(jobs->activeJobs("")); }, "Cannot read the spooler's jobs" + silent},
      {"one job", [&] { return text_of(jobs->job(7, "")); }, "Cannot read job 7" + silent},
      {"queue states", [&] { return text_of(jobs->queueStates()); }, "Cannot read the printers' state" + silent},
      {"cancel", [&] { return text_of(jobs->cancelJob(7, "")); }, "Cannot cancel job 7" + silent},
  };
  for (auto manner : {StandInSpooler::Manner::Silent, StandInSpooler::Manner::HeadThenStall}) {
    const char* how = manner == StandInSpooler::Manner::Silent ? "never answers" : "sends its head and stalls";
    for (const auto& c : calls) {
      StandInSpooler spooler(manner);
      auto text = ended_text(spooler.server(), c.call);
      ASSERT_TRUE(text) << c.what << " still waits for a spooler that " << how;
      EXPECT_EQ(*text, c.failure) << c.what << ", " << how;
      EXPECT_GE(spooler.accepted(), 1) << c.what << " never reached the spooler";
    }
  }
  // Nobody at the address at all.
  auto unreachable = ended_text("127.0.0.1:9", [&] { return text_of(jobs->activeJobs("")); });
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(*unreachable, "Cannot read the spooler's jobs (the spooler cannot be reached)");
}
