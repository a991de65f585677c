// Office documents end to end: jobs through the pipeline, downloaded from a loopback server,
// converted by a warm LibreOffice and printed on the virtual printers of a private CUPS. The
// documents are made by LibreOffice itself when the program starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

#include "app/runtime.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/office_fixtures.h"
#include "harness/private_cups.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_kit/file_type.h"
#include "quireline_kit/pipeline.h"
#include "quireline_kit/spooler_print_backend.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using lumaquill::test::PrivateCups;
using lumaquill::test::wait_until;
using quireline::FailureKind;
using quireline::PrintStatus;
using namespace std::chrono_literals;

namespace {

// File extensions without the dot. The list decides which fixtures are made, and through them
// which server routes exist, so a type added here is also printed by the first test below.
const std::vector<std::string> kTypes = {"doc", "docx", "odt", "xls", "xlsx", "ods", "ppt", "pptx", "odp"};

// One call to the sink, kept as it came. A job that gets as far as printing leaves two of these,
// Printing and then its end; one refused earlier leaves only the Failed one.
struct Report {
  std::string job;
  PrintStatus status;
  std::optional<quireline::JobFailure> failure;
};

// What happened, in order, across jobs: the sink's reports and the spooler's submissions.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> events;  // guarded by mutex
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Returns a copy, so a test can walk the events without holding the lock while other threads
  // still add to the log.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Keeps reports for the tests' assertions and also writes them to a log that LoggingQueues shares,
// which puts statuses and submissions into one order. Reports pile up over all print() calls of a
// test.
struct RecordingSink : quireline::StatusSink {
  std::mutex mutex;
  std::vector<Report> reports;  // guarded by mutex
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  // Optional hook, run on the reporting thread. Set it between print() calls, since report() reads
  // it without the lock.
  std::function<void(const std::string& job)> on_printing;

  void report(const std::string& job, PrintStatus status, const std::optional<quireline::JobFailure>& failure) override {
    const char* word = status == PrintStatus::Printing ? "printing " : status == PrintStatus::Success ? "success " : "failed ";
    // Logged before the report is stored: once ended() counts a job, its final event is already in
    // the log.
    log->add(word + job);
    // Called before the mutex is taken, so the hook may itself use ended() or of(); std::mutex is
    // not recursive and would deadlock otherwise. The job's report is not stored until the hook
    // returns.
    if (status == PrintStatus::Printing && on_printing) on_printing(job);
    std::lock_guard lock(mutex);
    reports.push_back({job, status, failure});
  }
  // Counts Success and Failed reports over the sink's whole life, not just the latest print()
  // call, so callers compare against an earlier count.
  int ended() {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(reports.begin(), reports.end(),
                                          [](const Report& r) { return r.status != PrintStatus::Printing; }));
  }
  std::vector<Report> of(const std::string& job) {
    std::lock_guard lock(mutex);
    std::vector<Report> mine;
    for (const Report& r : reports) {
      if (r.job == job) mine.push_back(r);
    }
    return mine;
  }
};

// Passes everything to the system's queues and notes each finished submission in the log.
class LoggingQueues : public quireline::PrintQueues {
 public:
  explicit LoggingQueues(std::shared_ptr<EventLog> log) : inner_(quireline::systemPrintQueues()), log_(std::move(log)) {}
  quireline::Result<std::vector<quireline::PrinterEntry>> list() override { return inner_->list(); }
  // Wraps the inner reading, because submissions go through the reading and not through the queue
  // list. An error is handed on unchanged and nothing is logged.
  quireline::Result<std::unique_ptr<quireline::QueueReading>> read(const std::string& name) override {
    auto reading = inner_->read(name);
    if (!reading) return quireline::Err(reading.error());
    return std::unique_ptr<quireline::QueueReading>(std::make_unique<Reading>(std::move(*reading), log_));
  }

 private:
  class Reading : public quireline::QueueReading {
   public:
    Reading(std::unique_ptr<quireline::QueueReading> inner, std::shared_ptr<EventLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    const std::string& name() const override { return inner_->name(); }
    const quireline::QueueCapabilities& capabilities() const override { return inner_->capabilities(); }
    quireline::JobOptions supportedJobOptions(const quireline::JobOptions& options) override {
      return inner_->supportedJobOptions(options);
    }
    quireline::Result<int> submitPdfJob(const fs::path& pdf, const std::string& job_name,
                                        const quireline::JobOptions& options) override {
      auto submitted = inner_->submitPdfJob(pdf, job_name, options);
      // Logged after the inner call has returned, whether it succeeded or failed, so the entry
      // marks the end of a submission and not its success.
      log_->add("submitted");
      return submitted;
    }

   private:
    std::unique_ptr<quireline::QueueReading> inner_;
    std::shared_ptr<EventLog> log_;
  };

  const std::shared_ptr<quireline::PrintQueues> inner_;
  const std::shared_ptr<EventLog> log_;
};

class OfficePrinting : public ::testing::Test {
 protected:
  // Runs once for all cases. The folder must exist first: the fixtures are written into it and
  // converter_with() puts the profile below it.
  static void SetUpTestSuite() {
    cups_ = &PrivateCups::shared();
    suite_dir_ = new lumaquill::test::TempDir;
    fixtures_ = new lumaquill::test::OfficeFixtures(lumaquill::test::make_office_fixtures(suite_dir_->path(), kTypes));
    converter_ = converter_with({});
  }
  static void TearDownTestSuite() {
    // The shared converter is let go before the folder that holds its profile is deleted. cups_ is
    // only borrowed from PrivateCups::shared(), so it is not deleted here.
    converter_.reset();
    delete fixtures_;
    delete suite_dir_;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a broken CUPS or missing fixture
    // shows its own reason instead of a string of failed prints.
    ASSERT_TRUE(cups_->ok()) << cups_->failure();
    ASSERT_TRUE(fixtures_->ok()) << fixtures_->failure;
    set_temp(temp_.path());
    for (const auto& [type, files] : fixtures_->by_type) {
      // Serves the first fixture of each type under a fixed name, for example /document.docx,
      // which is the path the tests hand to print().
      server_.route("/document." + type, lumaquill::test::ok_route("", lumaquill::test::read_file(files.front())));
    }
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Sets the folder the tests watch and TMPDIR together. If they differed, downloads_gone() would
  // look at a folder the jobs do not use.
  void set_temp(const fs::path& dir) {
    downloads_ = dir;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }

  // A converter of its own for this program, in a profile made ready like the agent's.
  static std::shared_ptr<quireline::OfficeConverter> converter_with(quireline::OfficeConverterSettings settings) {
    // Gives each converter a profile folder of its own, profile-1, profile-2 and so on, because
    // two LibreOffice instances cannot share one user profile. A profile_dir already in the
    // settings is overwritten.
    static int made = 0;
    settings.profile_dir = suite_dir_->path() / ("profile-" + std::to_string(++made));
    return quireline::OfficeConverter::create(std::move(settings));
  }

  // Builds a new backend around the given converter, so a warm instance carries over from one
  // print() call to the next. The queues write to the sink's own log, which makes the order of
  // both comparable.
  std::shared_ptr<quireline::PrintBackend> backend(std::shared_ptr<quireline::OfficeConverter> converter,
                                                   quireline::EnvProbePaths helpers = {}) {
    return std::make_shared<quireline::SpoolerPrintBackend>(std::make_shared<LoggingQueues>(sink_->log),
                                                            std::move(helpers), nullptr, std::move(converter));
  }

  // Submits the jobs (id, document path on the server) together and waits until each has ended.
  void print(std::shared_ptr<quireline::PrintBackend> through,
             const std::vector<std::pair<std::string, std::string>>& jobs) {
    lumaquill::Runtime runtime(2);
    auto pipeline = std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), through);
    // Baseline for the wait below. In a test that has already printed one job, before is 1, and a
    // call with one more job waits for a count of 2.
    const int before = sink_->ended();
    runtime.run([&]() -> asio::awaitable<int> {
      auto names = co_await pipeline->refreshPrinters();
      // Without a printer list no job is submitted and the result is dropped, so the test sees
      // this as missing reports.
      if (!names) co_return 1;
      for (const auto& [id, path] : jobs) {
        quireline::PrintJob job{id, server_.url(path), PrivateCups::kColorQueue, {}};
        co_await pipeline->submit(job, sink_);
      }
      // An upper bound so that a stuck job cannot hang the program. Running into it raises no
      // error here; the caller's checks on the reports have to catch it.
      const auto give_up = std::chrono::steady_clock::now() + 5min;
      while (sink_->ended() < before + static_cast<int>(jobs.size()) && std::chrono::steady_clock::now() < give_up) {
        // Waits on a timer instead of sleeping, which leaves the runtime's thread free to run the
        // jobs being waited for.
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return 0;
    });
  }

  // True once the job's files are gone; else says what is left.
  ::testing::AssertionResult downloads_gone() {
    // Polls, since nothing here guarantees that the files are removed before the job's last report
    // arrives.
    if (wait_until([&] { return fs::is_empty(downloads_); })) return ::testing::AssertionSuccess();
    auto left = ::testing::AssertionFailure();
    for (const auto& entry : fs::directory_iterator(downloads_)) left << entry.path().filename() << ' ';
    return left;
  }

  // Finds the process that does the work: soffice is a launcher and soffice.bin the real program.
  // Returns 0 when there is no warm group or no such process. Check for that before signalling,
  // because kill() with pid 0 hits the test program's own process group.
  static int office_process(quireline::OfficeConverter& converter) {
    auto group = converter.warmProcessGroup();
    if (!group) return 0;
    for (int pid : lumaquill::test::processes_in_group(*group)) {
      if (lumaquill::test::process_name(pid) == "soffice.bin") return pid;
    }
    return 0;
  }

  static PrivateCups* cups_;
  static lumaquill::test::TempDir* suite_dir_;
  static lumaquill::test::OfficeFixtures* fixtures_;
  static std::shared_ptr<quireline::OfficeConverter> converter_;  // the warm instance most cases share

  lumaquill::test::TempDir temp_;
  fs::path downloads_;
  lumaquill::test::HttpTestServer server_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};
PrivateCups* OfficePrinting::cups_ = nullptr;
lumaquill::test::TempDir* OfficePrinting::suite_dir_ = nullptr;
lumaquill::test::OfficeFixtures* OfficePrinting::fixtures_ = nullptr;
std::shared_ptr<quireline::OfficeConverter> OfficePrinting::converter_;

TEST_F(OfficePrinting, EveryOfficeTypePrintsAndLeavesNoFileBehind) {
  for (const std::string& type : kTypes) {
    SCOPED_TRACE(type);
    // Taken before printing, because the queue still holds the jobs of earlier types and tests.
    const size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
    print(backend(converter_), {{type, "/document." + type}});
    auto reports = sink_->of(type);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, PrintStatus::Printing);
    // gtest evaluates the streamed text only when the check fails, so a successful report needs no
    // failure value.
    ASSERT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
    EXPECT_TRUE(cups_->wait_for_job(PrivateCups::kColorQueue, seen)) << "the printer recorded no job";
    EXPECT_TRUE(downloads_gone()) << "the download or its PDF was left behind";
  }
}

TEST_F(OfficePrinting, TwoWriterJobsConvertAndPrintOneAfterTheOther) {
  print(backend(converter_), {{"first", "/document.docx"}, {"second", "/document.odt"}});
  const auto events = sink_->log->all();
  ASSERT_EQ(sink_->ended(), 2);
  EXPECT_EQ(sink_->of("first").back().status, PrintStatus::Success);
  EXPECT_EQ(sink_->of("second").back().status, PrintStatus::Success);
  // Whichever took the slot first was printed before the other said Printing.
  std::vector<std::string> order;
  // Keeps only starts and submissions: "printing first" becomes "printing", and "submitted",
  // having no space, stays whole. Success events are left out, and so are the job names, since
  // either job may go first.
  for (const std::string& e : events) {
    if (e.rfind("printing ", 0) == 0 || e == "submitted") order.push_back(e.substr(0, e.find(' ')));
  }
  // Had the two jobs overlapped, both "printing" entries could stand before the first "submitted".
  EXPECT_EQ(order, (std::vector<std::string>{"printing", "submitted", "printing", "submitted"}));
}

TEST_F(OfficePrinting, PathsWithQuotesSpacesAndNonAsciiTextConvert) {
  // Each odd character can break a different step: quotes and spaces in commands or scripts, # and
  // % in file URLs, where they start a fragment and an escape, and the rest in text encoding.
  const fs::path odd = temp_.path() / "it's a \"folder\" #1 % ü 文件";
  fs::create_directories(odd);
  // Replaces the folder chosen in SetUp. The check at the end must look inside this folder, as
  // temp_ itself now contains it and is never empty.
  set_temp(odd);
  print(backend(converter_), {{"quoted", "/document.docx"}});
  auto reports = sink_->of("quoted");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].status, PrintStatus::Success) << reports[1].failure->message;
  EXPECT_TRUE(downloads_gone());
}

TEST_F(OfficePrinting, ACorruptDocumentFailsWithTheConversionTextAndLeavesNoFile) {
  // A docx is a ZIP archive with its directory at the end, so a longer file cut to 1500 bytes
  // still starts like a document but cannot be opened as one.
  std::string truncated = lumaquill::test::read_file(fixtures_->by_type.at("docx").front()).substr(0, 1500);
  server_.route("/broken.docx", lumaquill::test::ok_route("", truncated));
  print(backend(converter_), {{"broken", "/broken.docx"}});
  auto reports = sink_->of("broken");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, PrintStatus::Printing);
  ASSERT_EQ(reports[1].status, PrintStatus::Failed);
  // rfind with position 0 tests for a prefix. What follows the line break is left open.
  EXPECT_EQ(reports[1].failure->message.rfind("Office to PDF conversion failed: Conversion failed (exit code: Some(1))\n", 0),
            0u)
      << reports[1].failure->message;
  EXPECT_EQ(reports[1].failure->kind, FailureKind::Other);
  EXPECT_TRUE(downloads_gone());

  print(backend(converter_), {{"after", "/document.docx"}});
  EXPECT_EQ(sink_->of("after").back().status, PrintStatus::Success) << "the warm instance serves the next document";
}

TEST_F(OfficePrinting, AMissingApplicationFailsWithItsKindBeforePrinting) {
  // An empty folder stands in for the LibreOffice program folder. The converter itself still
  // works, so the failure has to come from the backend's own check.
  lumaquill::test::TempDir empty;
  quireline::EnvProbePaths nowhere;
  nowhere.office_program_dir = empty.path();
  const struct {
    const char* type;
    const char* app;
    FailureKind kind;
  } cases[] = {{"docx", "LibreOffice Writer", FailureKind::WordMissing},
               {"ods", "LibreOffice Calc", FailureKind::ExcelMissing},
               {"ppt", "LibreOffice Impress", FailureKind::PowerPointMissing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    print(backend(converter_, nowhere), {{c.type, std::string("/document.") + c.type}});
    auto reports = sink_->of(c.type);
    ASSERT_EQ(reports.size(), 1u) << "no Printing before the failure";
    ASSERT_EQ(reports[0].status, PrintStatus::Failed);
    EXPECT_EQ(reports[0].failure->message, std::string(c.app) + " is not installed (required for Office document printing)");
    EXPECT_EQ(reports[0].failure->kind, c.kind);

    // Gone between the job's check and its conversion: the conversion's own text.
    auto converted = backend(converter_, nowhere)
                         ->convertOffice(temp_.path() / (std::string("x.") + c.type), *quireline::officeAppFor(c.type));
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), std::string(c.app) + " is not installed. Office printing requires LibreOffice 7.4+.");
  }
}

TEST_F(OfficePrinting, TheConverterRefusesWhatItCannotConvertOrStart) {
  lumaquill::test::TempDir empty;
  const fs::path docx = fixtures_->by_type.at("docx").front();
  quireline::OfficeConverterSettings no_python;
  no_python.python = "/nonexistent/python3";
  quireline::OfficeConverterSettings no_office;
  no_office.program_dir = empty.path();
  // The first two cases fail on the name alone, and .TXT is reported in lower case. The others
  // have a real document and fail at the start of LibreOffice. The last one calls create()
  // directly, because converter_with() would fill in a profile folder.
  const struct {
    const char* name;
    std::shared_ptr<quireline::OfficeConverter> converter;
    fs::path document;
    std::string error;
  } cases[] = {
      {"no extension", converter_, "/data/report", "Unable to get file extension: /data/report"},
      {"not an Office type", converter_, "/data/notes.TXT", "Unsupported file format: txt"},
      {"no Python", converter_with(no_python), docx, "Failed to start LibreOffice: /nonexistent/python3: No such file or directory"},
      {"no LibreOffice", converter_with(no_office), docx,
       "Failed to start LibreOffice: " + (empty.path() / "soffice").string() + ": No such file or directory"},
      {"no profile", quireline::OfficeConverter::create({}), docx, "Failed to start LibreOffice: no profile folder was given"},
  };
  for (const auto& c : cases) {
    auto converted = c.converter->convert(c.document, temp_.path() / "out.pdf");
    ASSERT_FALSE(converted) << c.name;
    EXPECT_EQ(converted.error(), c.error) << c.name;
    // All cases share one output path, so a file left by any of them would show here.
    EXPECT_FALSE(fs::exists(temp_.path() / "out.pdf")) << c.name;
  }
}

TEST_F(OfficePrinting, LibreOfficeKilledUnderAJobFailsThatJobAndTheNextPrints) {
  // Makes sure an instance is running, whichever tests ran before, so that there is a process to
  // kill.
  print(backend(converter_), {{"warm", "/document.xlsx"}});
  ASSERT_EQ(sink_->of("warm").back().status, PrintStatus::Success);
  const int office = office_process(*converter_);
  ASSERT_GT(office, 0) << "no warm soffice.bin";

  // Killed once the job holds the conversion slot, before LibreOffice could answer it.
  sink_->on_printing = [office](const std::string& job) {
    if (job == "crash") ::kill(office, SIGKILL);
  };
  print(backend(converter_), {{"crash", "/document.docx"}});
  auto crashed = sink_->of("crash");
  ASSERT_EQ(crashed.back().status, PrintStatus::Failed);
  // The prefix stops before the exit code, so any number is accepted.
  EXPECT_EQ(crashed.back().failure->message.rfind("Office to PDF conversion failed: Conversion failed (exit code: Some(", 0), 0u)
      << crashed.back().failure->message;
  EXPECT_TRUE(downloads_gone());

  print(backend(converter_), {{"next", "/document.docx"}});
  auto next = sink_->of("next");
  EXPECT_EQ(next.back().status, PrintStatus::Success) << next.back().failure->message;
  EXPECT_NE(office_process(*converter_), office) << "a new instance took over";
}

TEST_F(OfficePrinting, AHungLibreOfficeIsKilledAtTheLimitAndTheNextJobPrints) {
  // Uses a converter of its own, so the short limit and the stopped process do not touch the
  // shared instance.
  quireline::OfficeConverterSettings short_limit;
  short_limit.conversion_limit = 10s;
  auto converter = converter_with(short_limit);
  print(backend(converter), {{"warm", "/document.pptx"}});
  ASSERT_EQ(sink_->of("warm").back().status, PrintStatus::Success);
  // Read while the instance is warm. The number is needed after the kill, when the converter may
  // no longer report this group.
  const int group = *converter->warmProcessGroup();
  const int office = office_process(*converter);
  ASSERT_GT(office, 0);

  ::kill(office, SIGSTOP);
  print(backend(converter), {{"hung", "/document.docx"}});
  auto hung = sink_->of("hung");
  ASSERT_EQ(hung.back().status, PrintStatus::Failed);
  EXPECT_EQ(hung.back().failure->message, "Office to PDF conversion failed: Conversion timed out after 10 seconds");
  EXPECT_TRUE(wait_until([&] { return lumaquill::test::processes_in_group(group).empty(); }))
      << "the hung instance was killed with its group";

  print(backend(converter), {{"next", "/document.docx"}});
  EXPECT_EQ(sink_->of("next").back().status, PrintStatus::Success);
}

TEST_F(OfficePrinting, TheIdleInstanceStopsAndLeavesNoProcess) {
  quireline::OfficeConverterSettings quick_idle;
  quick_idle.idle_limit = 300ms;
  auto converter = converter_with(quick_idle);
  const fs::path pdf = temp_.path() / "out.pdf";
  ASSERT_TRUE(converter->convert(fixtures_->by_type.at("odp").front(), pdf));
  // A PDF file starts with this signature, so an empty or foreign output file is noticed.
  EXPECT_EQ(lumaquill::test::read_file(pdf).substr(0, 4), "%PDF");
  // Must follow the conversion at once, before the 300 ms idle limit passes, because the group
  // number is needed below to look for leftover processes.
  auto group = converter->warmProcessGroup();
  ASSERT_TRUE(group);
  // Both must hold: the converter has dropped the group, and the system has no process left in it.
  EXPECT_TRUE(wait_until([&] { return !converter->warmProcessGroup() && lumaquill::test::processes_in_group(*group).empty(); }))
      << "LibreOffice still runs after the idle limit";
}

}  // namespace
