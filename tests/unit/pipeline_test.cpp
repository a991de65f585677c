#include "quireline_kit/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "harness/files.h"
#include "harness/sample_pdf.h"
#include "harness/http_test_server.h"
#include "harness/private_cups.h"
#include "harness/stand_in_spooler.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "app/runtime.h"
#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_kit/spooler_print_backend.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using lumaquill::test::HttpTestServer;
using lumaquill::test::ok_route;
using lumaquill::test::TempDir;
using quireline::FailureKind;
using quireline::JobFailure;
using quireline::PrintStatus;
using namespace std::chrono_literals;

namespace {

using lumaquill::test::read_file;

// A backend whose every answer a test can set, and which remembers what it was asked.
struct FakeBackend : quireline::PrintBackend {
  std::mutex mutex;
  std::vector<std::string> calls;               // guarded by mutex
  std::string printed_content;                  // guarded by mutex: the file a path received
  std::optional<bool> orientation_not_given;    // guarded by mutex
  std::string web_url;                          // guarded by mutex
  std::atomic<int> printer_reads{0};
  std::atomic<int> at_spooler_now{0}, most_at_spooler{0};  // readings and submissions under way at once
  // A submission stays at the spooler until this many calls are there at once, so a test sees
  // them overlap without betting on how long one takes. Given up (for every later one too) when
  // they never do.
  int overlap_awaited = 1;
  std::atomic<bool> overlap_given_up{false};

  std::vector<quireline::PrinterEntry> printers{{"Office Laser", std::nullopt, 0}};
  quireline::Result<quireline::PrintSchemaDocument> capabilities_answer = quireline::PrintSchemaDocument{};
  quireline::Result<std::string> ticket_answer = std::string("<ticket/>");
  quireline::SheetLayout sheet_answer;  // the sheet a ticket prints on
  quireline::Status path_answer;    // the laying out of a document (or the rendering of a page)
  quireline::Status submit_answer;  // the spooler taking the job
  bool throw_in_read = false;
  bool throw_in_path = false;
  bool office_present = true;
  bool renderer_present = true;

  // Layouts held until release(): the first `to_hold` compositions wait there.
  std::condition_variable gate;
  int to_hold = 0;         // guarded by mutex
  int held = 0;            // guarded by mutex
  bool released = false;   // guarded by mutex

  void note(std::string call, const fs::path& file = {}) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (!file.empty()) printed_content = read_file(file);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    gate.notify_all();
  }
  int held_now() {
    std::lock_guard lock(mutex);
    return held;
  }

  // A spooler call: counted while it runs.
  template <class F>
  auto at_spooler(F call) {
    int now = ++at_spooler_now;
    int seen = most_at_spooler.load();
    while (now > seen && !most_at_spooler.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      std::atomic<int>& now;
      ~Leave() { --now; }
    } leave{at_spooler_now};
    return call();
  }

  // What a path hands to the spooler: a laid-out copy of its document, deleted with the job.
  quireline::Result<quireline::ComposedPdf> composed_from(const fs::path& source) {
    if (!path_answer) return quireline::Err(path_answer.error());
    fs::path copy = source;
    copy.replace_extension(".composed.pdf");
    std::ofstream(copy) << read_file(source);
    return quireline::ComposedPdf{quireline::OwnedPath(copy), source.filename().string(), {}};
  }

  struct Snapshot : quireline::PrinterSnapshot {
    Snapshot(FakeBackend& b, quireline::PrintSchemaDocument document)
        : backend(b), document(std::make_shared<const quireline::PrintSchemaDocument>(std::move(document))) {}

    std::shared_ptr<const quireline::PrintSchemaDocument> capabilities() const override { return document; }
    quireline::Result<std::string> buildTicket(const quireline::PrintOptions& options) override {
      backend.note("ticket");
      if (options.copies == 0) return quireline::Err("copies must be greater than 0");
      return backend.ticket_answer;
    }
    quireline::SheetLayout sheetFor(const std::string&) override {
      backend.note("sheet");
      return backend.sheet_answer;
    }
    quireline::Result<quireline::ComposedPdf> composePdf(const fs::path& pdf, const std::string&) override {
      backend.note("pdf", pdf);
      {
        std::unique_lock lock(backend.mutex);
        if (backend.to_hold > 0) {
          --backend.to_hold;
          ++backend.held;
          backend.gate.wait(lock, [&] { return backend.released; });
          --backend.held;
        }
      }
      if (backend.throw_in_path) throw std::runtime_error("boom");
      return backend.composed_from(pdf);
    }
    quireline::Result<quireline::ComposedPdf> composeImage(const fs::path& image, const std::string&,
                                                           bool no_orientation) override {
      backend.note("image", image);
      {
        std::lock_guard lock(backend.mutex);
        backend.orientation_not_given = no_orientation;
      }
      return backend.composed_from(image);
    }
    quireline::Result<quireline::ComposedPdf> composeXps(const fs::path& xps, const std::string&) override {
      backend.note("xps", xps);
      return backend.composed_from(xps);
    }
    quireline::Result<quireline::ComposedPdf> renderWebPage(const std::string& url, const quireline::PrintOptions&) override {
      backend.note("web");
      {
        std::lock_guard lock(backend.mutex);
        backend.web_url = url;
      }
      if (!backend.path_answer) return quireline::Err(backend.path_answer.error());
      auto page = quireline::TempFile::create(quireline::temp_directory(), ".tmp", ".pdf");
      if (!page) return quireline::Err(page.error());
      auto file = page->close_and_release();
      if (!file) return quireline::Err(file.error());
      return quireline::ComposedPdf{std::move(*file), "page", {}};
    }
    quireline::Status submit(const quireline::ComposedPdf& document) override {
      backend.note("submit");
      return backend.at_spooler([&]() -> quireline::Status {
        if (!fs::exists(document.file.path())) return quireline::Err("the laid-out copy is gone");
        if (!backend.overlap_given_up &&
            !lumaquill::test::wait_until([&] { return backend.most_at_spooler.load() >= backend.overlap_awaited; }, 10s)) {
          backend.overlap_given_up = true;
        }
        return backend.submit_answer;
      });
    }

    FakeBackend& backend;
    const std::shared_ptr<const quireline::PrintSchemaDocument> document;
  };

  quireline::Result<std::vector<quireline::PrinterEntry>> enumeratePrinters() override { return printers; }
  quireline::Result<std::unique_ptr<quireline::PrinterSnapshot>> readPrinter(const std::string&) override {
    ++printer_reads;
    return at_spooler([&]() -> quireline::Result<std::unique_ptr<quireline::PrinterSnapshot>> {
      if (throw_in_read) throw std::runtime_error("boom");
      if (!capabilities_answer) return quireline::Err(capabilities_answer.error());
      return std::unique_ptr<quireline::PrinterSnapshot>(std::make_unique<Snapshot>(*this, *capabilities_answer));
    });
  }
  struct Converted : quireline::ConvertedOffice {
    explicit Converted(fs::path pdf) : file(std::move(pdf)) {}
    const fs::path& pdf() const override { return file.path(); }
    quireline::OwnedPath file;
  };
  quireline::Result<std::unique_ptr<quireline::ConvertedOffice>> convertOffice(const fs::path& document,
                                                                               quireline::OfficeApp) override {
    note("convert", document);
    fs::path pdf = document;
    pdf.replace_extension(".converted.pdf");
    std::ofstream(pdf) << "%PDF-1.4 converted";
    return std::unique_ptr<quireline::ConvertedOffice>(std::make_unique<Converted>(pdf));
  }
  bool officeInstalled(quireline::OfficeApp) override { return office_present; }
  bool webRendererInstalled() override { return renderer_present; }
};

struct Report {
  std::string job;
  PrintStatus status;
  std::optional<JobFailure> failure;
};

// Records reports, checks they come in the promised shape, and lets a test wait for the end.
struct RecordingSink : quireline::StatusSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Report> reports;  // guarded by mutex

  void report(const std::string& job, PrintStatus status, const std::optional<JobFailure>& failure) override {
    std::lock_guard lock(mutex);
    reports.push_back({job, status, failure});
    changed.notify_all();
  }
  // Waits until the reports so far satisfy `done`; false when they never did in `timeout`.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(reports); });
  }
  std::vector<Report> wait_final(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return !reports.empty() && reports.back().status != PrintStatus::Printing; });
    return reports;
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  // The runtime runs for the whole test on a thread of its own, as in the agent; each step of a
  // test drives one coroutine on it to its end. (Stopping and restarting the runtime between
  // steps left a step's coroutine to a later run, or to none.)
  PipelineTest() : runtime(2) {
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    backend = std::make_shared<FakeBackend>();
    runner = std::thread([this] {
      runtime.run([this]() -> asio::awaitable<int> {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return 0;
      });
    });
  }
  ~PipelineTest() override {
    runtime.stop(0);
    runner.join();
    ::unsetenv("TMPDIR");
  }

  // Runs `task` on the runtime and waits for its end.
  void drive(std::function<asio::awaitable<int>()> task) {
    asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  // Submits one job on a fresh pipeline (or the given one) and returns the reports it got.
  std::vector<Report> run(const std::string& url, quireline::PrintOptions options = {},
                          std::string printer = "Office Laser") {
    auto sink = std::make_shared<RecordingSink>();
    auto pipeline = ensure_pipeline();
    quireline::PrintJob job{"job-1", url, std::move(printer), std::move(options)};
    drive([&]() -> asio::awaitable<int> {
      if (!refreshed) {
        auto names = co_await pipeline->refreshPrinters();
        refreshed = names.ok();
      }
      co_await pipeline->submit(job, sink);
      // Keep the runtime up until the task has reported its end.
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lock(sink->mutex);
          if (!sink->reports.empty() && sink->reports.back().status != PrintStatus::Printing) break;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return 0;
    });
    return sink->wait_final(1s);
  }

  // The page's question for a printer's capabilities, on the same pipeline.
  quireline::Status capabilities(const std::string& printer) {
    auto pipeline = ensure_pipeline();
    quireline::Status answer;
    drive([&]() -> asio::awaitable<int> {
      auto found = co_await pipeline->capabilities(printer);
      if (!found) answer = quireline::Err(found.error());
      co_return 0;
    });
    return answer;
  }

  std::shared_ptr<quireline::PrintPipeline> ensure_pipeline() {
    if (!pipeline_) pipeline_ = std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), backend);
    return pipeline_;
  }

  bool temp_is_empty() {
    return lumaquill::test::wait_until([&] { return fs::is_empty(temp.path()); });
  }

  TempDir temp;
  HttpTestServer server;
  lumaquill::Runtime runtime;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<quireline::PrintPipeline> pipeline_;
  bool refreshed = false;
  std::thread runner;  // runs `runtime` from construction to destruction
};

void expect_failed_only(const std::vector<Report>& reports, const std::string& message,
                        FailureKind kind = FailureKind::Other) {
  ASSERT_EQ(reports.size(), 1u) << "no Printing before an early failure";
  EXPECT_EQ(reports[0].job, "job-1");
  EXPECT_EQ(reports[0].status, PrintStatus::Failed);
  ASSERT_TRUE(reports[0].failure);
  EXPECT_EQ(reports[0].failure->message, message);
  EXPECT_EQ(reports[0].failure->kind, kind);
}

void expect_printing_then(const std::vector<Report>& reports, PrintStatus last, const std::string& message = "",
                          FailureKind kind = FailureKind::Other) {
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, PrintStatus::Printing);
  EXPECT_FALSE(reports[0].failure);
  EXPECT_EQ(reports[1].status, last);
  if (last == PrintStatus::Failed) {
    ASSERT_TRUE(reports[1].failure);
    EXPECT_EQ(reports[1].failure->message, message);
    EXPECT_EQ(reports[1].failure->kind, kind);
  } else {
    EXPECT_FALSE(reports[1].failure);
  }
}

TEST_F(PipelineTest, RefusalsBeforeTheTaskStarts) {
  expect_failed_only(run("ftp://example.com/a.pdf"), "Only HTTP/HTTPS URLs are allowed");
  expect_failed_only(run("HTTP://127.0.0.1/a.pdf"), "Only HTTP/HTTPS URLs are allowed");
  expect_failed_only(run(server.url("/a.pdf"), {}, "Nowhere"), "Printer not found: Nowhere");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PipelineTest, EachJobReadsItsPrinterOnceAndAFailedReadIsReported) {
  backend->capabilities_answer = quireline::Err("Failed to fetch capabilities: Cannot get print capabilities");
  expect_failed_only(run(server.url("/a.pdf")),
                     "Failed to fetch capabilities for printer 'Office Laser': Failed to fetch capabilities: Cannot get "
                     "print capabilities");
  EXPECT_EQ(backend->printer_reads.load(), 1);
  EXPECT_FALSE(capabilities("Office Laser").ok()) << "a failed reading is not kept: the page's request reads again";
  EXPECT_EQ(backend->printer_reads.load(), 2);

  backend->capabilities_answer = quireline::PrintSchemaDocument{};
  server.route("/a.pdf", ok_route("application/pdf", "%PDF-1.7"));
  expect_printing_then(run(server.url("/a.pdf")), PrintStatus::Success);
  expect_printing_then(run(server.url("/a.pdf")), PrintStatus::Success);
  EXPECT_EQ(backend->printer_reads.load(), 4) << "one reading per job, whatever is cached";
  EXPECT_TRUE(capabilities("Office Laser").ok());
  EXPECT_EQ(backend->printer_reads.load(), 4) << "the page is answered from the jobs' latest reading";
  refreshed = false;  // the next run refreshes the printer list; its job stops before any reading
  expect_failed_only(run("ftp://example.test/a.pdf"), "Only HTTP/HTTPS URLs are allowed");
  EXPECT_TRUE(capabilities("Office Laser").ok());
  EXPECT_EQ(backend->printer_reads.load(), 5) << "a refresh drops what was read before it";

  backend->throw_in_read = true;
  expect_failed_only(run(server.url("/a.pdf")),
                     "Failed to fetch capabilities for printer 'Office Laser': Capabilities task failed: boom");
}

TEST_F(PipelineTest, PdfJobPrintsTheDownloadedFileAndDeletesIt) {
  server.route("/files/report.pdf", ok_route("application/octet-stream", "%PDF-1.7 body"));
  expect_printing_then(run(server.url("/files/report.pdf")), PrintStatus::Success);
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"ticket", "pdf", "submit"}));
  EXPECT_EQ(backend->printed_content, "%PDF-1.7 body");
  EXPECT_TRUE(temp_is_empty()) << "the download and the laid-out copy are deleted";

  backend->submit_answer = quireline::Err("cupsCreateDestJob failed (returned client-error-not-possible)");
  expect_printing_then(run(server.url("/files/report.pdf")), PrintStatus::Failed,
                       "PDF printing failed: cupsCreateDestJob failed (returned client-error-not-possible)");
  EXPECT_TRUE(temp_is_empty());

  backend->submit_answer = {};
  backend->path_answer = quireline::Err("Poppler failed to load the document (error 4)");
  expect_printing_then(run(server.url("/files/report.pdf")), PrintStatus::Failed,
                       "PDF printing failed: Poppler failed to load the document (error 4)");
  EXPECT_TRUE(temp_is_empty());

  backend->path_answer = {};
  backend->throw_in_path = true;
  expect_printing_then(run(server.url("/files/report.pdf")), PrintStatus::Failed,
                       "Blocking task failed: boom");
  EXPECT_TRUE(temp_is_empty());
}

// A document made for the job's own reading of its printer (the test page): the maker gets that
// reading's capabilities and the sheet the job's ticket prints on, once, and what it makes
// prints like a downloaded document and is deleted with the job. What the maker cannot make
// fails the job with its own words, before anything prints.
TEST_F(PipelineTest, MadeDocumentIsMadeForTheJobsReadingAndSheet) {
  quireline::PrintSchemaDocument offered;
  offered.kind = quireline::PrintSchemaKind::Capabilities;
  offered.features.push_back({quireline::QualifiedName::keyword("PageMediaSize"), {}, {}, {}});
  backend->capabilities_answer = offered;
  backend->sheet_answer.width_pt = 419.5;
  backend->sheet_answer.height_pt = 595.3;

  std::mutex mutex;
  std::vector<std::string> asked;  // guarded by mutex: what each call of a maker was given
  auto maker = [&](std::string refusal) -> quireline::DocumentMaker {
    return [&, refusal](const quireline::PrintSchemaDocument& capabilities,
                        const quireline::SheetLayout& sheet) -> quireline::Result<quireline::OwnedPath> {
      {
        std::lock_guard lock(mutex);
        asked.push_back(std::string(capabilities == offered ? "the job's reading" : "another reading") + ", " +
                        std::to_string(static_cast<int>(sheet.width_pt)) + " x " +
                        std::to_string(static_cast<int>(sheet.height_pt)));
      }
      if (!refusal.empty()) return quireline::Err(refusal);
      auto file = quireline::TempFile::create(quireline::temp_folder(), ".tmp", ".pdf");
      if (!file) return quireline::Err(file.error());
      const std::string body = "%PDF-1.7 made";
      if (auto written = file->write(body); !written) return quireline::Err(written.error());
      return file->close_and_release();
    };
  };
  auto submit_made = [&](quireline::DocumentMaker make) {
    auto sink = std::make_shared<RecordingSink>();
    auto pipeline = ensure_pipeline();
    drive([&]() -> asio::awaitable<int> {
      if (!refreshed) {
        auto names = co_await pipeline->refreshPrinters();
        refreshed = names.ok();
      }
      quireline::PrintJob job{"job-1", "", "Office Laser", {}};
      auto printing = pipeline->submitMade(std::move(job), "pdf", std::move(make), sink);
      co_await std::move(printing);
      co_return 0;
    });
    return sink->wait_final(1s);
  };
  auto asked_now = [&] {
    std::lock_guard lock(mutex);
    return asked;
  };

  expect_printing_then(submit_made(maker("")), PrintStatus::Success);
  EXPECT_EQ(asked_now(), std::vector<std::string>{"the job's reading, 419 x 595"});
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"ticket", "sheet", "pdf", "submit"}));
  EXPECT_EQ(backend->printed_content, "%PDF-1.7 made");
  EXPECT_EQ(backend->printer_reads.load(), 1);
  EXPECT_TRUE(temp_is_empty()) << "the made document is deleted with the job";

  expect_failed_only(submit_made(maker("Test page could not be drawn: no imaging module")),
                     "Test page could not be drawn: no imaging module");
  backend->ticket_answer = quireline::Err("Failed to merge print tickets");
  expect_failed_only(submit_made(maker("")), "Print ticket error: Failed to merge print tickets");
  EXPECT_EQ(asked_now().size(), 2u) << "a document was made for a job without a ticket";
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(PipelineTest, FailuresBeforePrintingComeAlone) {
  server.route("/missing.pdf", lumaquill::test::status_route(404, "Not Found"));
  server.route("/fake.pdf", lumaquill::test::html_route("<html></html>"));
  server.route("/blob", ok_route("application/octet-stream", "not a pdf"));
  server.route("/good.pdf", ok_route("application/pdf", "%PDF-1.7"));
  expect_failed_only(run(server.url("/missing.pdf")), "Download failed: HTTP error: 404");
  expect_failed_only(run(server.url("/fake.pdf")), "Download failed: File is not a valid PDF");
  expect_failed_only(run(server.url("/blob")), "Download failed: Unable to determine file type");
  quireline::PrintOptions no_copies;
  no_copies.copies = 0;
  expect_failed_only(run(server.url("/good.pdf"), no_copies), "Print ticket error: copies must be greater than 0");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(PipelineTest, WebPagesGoToTheRendererWithTheJobsUrl) {
  // By the URL: no download at all.
  const std::string page = server.url("/news/today.html?x=1");
  expect_printing_then(run(page), PrintStatus::Success);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(backend->web_url, page);

  // By the Content-Type header of an extension-less URL: the download is thrown away.
  server.route("/page", lumaquill::test::html_route("<p>hi</p>"));
  expect_printing_then(run(server.url("/page")), PrintStatus::Success);
  EXPECT_EQ(backend->web_url, server.url("/page"));
  EXPECT_TRUE(temp_is_empty());

  backend->renderer_present = false;
  expect_printing_then(run(page), PrintStatus::Failed, "Chromium is not installed (required for web page printing)",
                       FailureKind::WebView2Missing);
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"web", "submit", "web", "submit"}));
  EXPECT_TRUE(temp_is_empty()) << "the rendered pages are deleted";

  // The render's own errors stand as they are; the spooler's are the PDF path's.
  backend->renderer_present = true;
  backend->path_answer = quireline::Err("Navigation failed for URL: " + page);
  expect_printing_then(run(page), PrintStatus::Failed, "Navigation failed for URL: " + page);
  backend->path_answer = {};
  backend->submit_answer = quireline::Err("cupsCreateDestJob failed (returned client-error-not-possible)");
  expect_printing_then(run(page), PrintStatus::Failed,
                       "PDF printing failed: cupsCreateDestJob failed (returned client-error-not-possible)");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(PipelineTest, OfficeDocumentsNeedTheirApplication) {
  server.route("/letter.docx", ok_route("", "PK docx"));
  server.route("/sheet", ok_route("application/vnd.ms-excel", "xls bytes"));
  server.route("/talk.odp", ok_route("", "PK odp"));
  backend->office_present = false;
  expect_failed_only(run(server.url("/letter.docx")),
                     "LibreOffice Writer is not installed (required for Office document printing)",
                     FailureKind::WordMissing);
  expect_failed_only(run(server.url("/sheet")), "LibreOffice Calc is not installed (required for Office document printing)",
                     FailureKind::ExcelMissing);
  expect_failed_only(run(server.url("/talk.odp")),
                     "LibreOffice Impress is not installed (required for Office document printing)",
                     FailureKind::PowerPointMissing);
  EXPECT_TRUE(backend->seen().empty()) << "no ticket is built for a document that cannot print";

  backend->office_present = true;
  // The conversion reports Printing itself; there is still only one.
  expect_printing_then(run(server.url("/letter.docx")), PrintStatus::Success);
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"ticket", "convert", "pdf", "submit"}));
  EXPECT_EQ(backend->printed_content, "%PDF-1.4 converted");
  EXPECT_TRUE(temp_is_empty()) << "both the download and the converted PDF are deleted";
}

TEST_F(PipelineTest, ImageAndXpsPathsGetTheirPrefixes) {
  server.route("/photo.jpg", ok_route("image/jpeg", "jpeg"));
  server.route("/doc.xps", ok_route("", "PK xps"));
  backend->path_answer = quireline::Err("Image printing is not available");
  expect_printing_then(run(server.url("/photo.jpg")), PrintStatus::Failed,
                       "Image printing failed: Image printing is not available");
  EXPECT_EQ(backend->orientation_not_given, true);
  quireline::PrintOptions landscape;
  landscape.orientation = "Landscape";
  backend->path_answer = {};
  expect_printing_then(run(server.url("/photo.jpg"), landscape), PrintStatus::Success);
  EXPECT_EQ(backend->orientation_not_given, false);
  backend->path_answer = quireline::Err("no");
  expect_printing_then(run(server.url("/doc.xps")), PrintStatus::Failed, "XPS printing failed: no");
  backend->path_answer = {};
  backend->submit_answer = quireline::Err("cupsFinishDestDocument failed (returned client-error-document-format-error)");
  expect_printing_then(run(server.url("/doc.xps")), PrintStatus::Failed,
                       "XPS printing failed: cupsFinishDestDocument failed (returned client-error-document-format-error)");
  expect_printing_then(run(server.url("/photo.jpg")), PrintStatus::Failed,
                       "Image printing failed: cupsFinishDestDocument failed (returned client-error-document-format-error)");
  EXPECT_TRUE(temp_is_empty());
}

// The spooler's slots spare its connections, so only the calls to it hold one: jobs stuck in a
// slow layout leave the spooler to the others.
TEST_F(PipelineTest, JobsHeldInTheirLayoutLeaveTheSpoolerToOthers) {
  server.route("/a.pdf", ok_route("application/pdf", "%PDF-1.7"));
  constexpr int kHeld = 4;  // as many as the spooler has slots
  {
    std::lock_guard lock(backend->mutex);
    backend->to_hold = kHeld;
  }
  auto pipeline = ensure_pipeline();
  auto sink = std::make_shared<RecordingSink>();
  auto finals = [](const std::vector<Report>& reports) {
    std::vector<Report> ended;
    for (const auto& r : reports) {
      if (r.status != PrintStatus::Printing) ended.push_back(r);
    }
    return ended;
  };
  // Watches from outside the runtime: once a job has ended, or the wait gave up, the held
  // layouts go on.
  bool other_job_ended = false;
  int held_then = -1;
  std::thread watcher([&] {
    other_job_ended = sink->wait_until([&](const std::vector<Report>& r) { return !finals(r).empty(); });
    held_then = backend->held_now();
    backend->release();
  });
  drive([&]() -> asio::awaitable<int> {
    (void)co_await pipeline->refreshPrinters();
    for (int i = 0; i <= kHeld; ++i) {
      quireline::PrintJob job{"job-" + std::to_string(i), server.url("/a.pdf"), "Office Laser", {}};
      co_await pipeline->submit(job, sink);
    }
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(sink->mutex);
        if (finals(sink->reports).size() == kHeld + 1) break;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  });
  watcher.join();
  ASSERT_TRUE(other_job_ended) << "no job reached the spooler while four were held in their layout";
  EXPECT_EQ(held_then, kHeld) << "the job that ended was not one of the held ones";
  auto ended = finals(sink->reports);
  ASSERT_EQ(ended.size(), static_cast<std::size_t>(kHeld + 1));
  for (const auto& r : ended) EXPECT_EQ(r.status, PrintStatus::Success) << r.job;
  EXPECT_TRUE(temp_is_empty());
}

// A printer that does not answer costs only its own jobs. The reading of an ipp:// queue asks the
// printer behind it for its resolutions; jobs for a printer that is switched off, asked under the
// spooler's slots, took all four and every other queue waited for them. A job for a healthy queue
// must print while the silent printer still holds every question put to it, and once it has
// hung up, the next job for it does not ask it again.
// The pipeline over the private CUPS, started before any test sets TMPDIR to a folder of its own
// (which goes with the test).
class PipelineOnCups : public PipelineTest {
 protected:
  static void SetUpTestSuite() { (void)lumaquill::test::PrivateCups::shared(); }
};

TEST_F(PipelineOnCups, SilentPrinterDoesNotHoldJobsForOtherQueues) {
  using lumaquill::test::PrivateCups;
  using lumaquill::test::StandInSpooler;
  auto& cups = PrivateCups::shared();
  ASSERT_TRUE(cups.ok()) << cups.failure();
  const std::string queue = "SilentDevice";
  StandInSpooler device(StandInSpooler::Manner::Silent);
  ASSERT_EQ(cups.add_queue(queue, cups.printer_uri(PrivateCups::kMonoQueue)), "");
  // The queue keeps what it learnt and now points at a printer that takes connections and says
  // nothing; stopped, so that only the agent's questions reach it (CUPS holds the jobs).
  ASSERT_EQ(cups.run_tool({"lpadmin", "-h", cups.server(), "-p", queue, "-v", "ipp://" + device.server() + "/ipp/print"}), 0);
  ASSERT_EQ(cups.run_tool({"cupsdisable", "-h", cups.server(), queue}), 0);
  TempDir documents;
  server.route("/a.pdf", ok_route("application/pdf", read_file(lumaquill::test::write_sample_pdf(documents.path() / "a.pdf", 1))));

  auto backend = std::make_shared<quireline::SpoolerPrintBackend>(
      // A limit on the printer's answer far beyond the test's own waits: the silent printer holds
      // every question put to it until it hangs up.
      quireline::makeSystemPrintQueues(quireline::kSpoolerSilenceLimit, std::chrono::minutes(10)));
  auto pipeline = std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), backend);
  auto sink = std::make_shared<RecordingSink>();
  auto ended = [&](const std::string& job) {
    return [job](const std::vector<Report>& reports) {
      return std::any_of(reports.begin(), reports.end(),
                         [&](const Report& r) { return r.job == job && r.status != PrintStatus::Printing; });
    };
  };
  auto start = [&](std::string job_id, std::string printer) {
    drive([&]() -> asio::awaitable<int> {
      quireline::PrintJob job{job_id, server.url("/a.pdf"), printer, {}};
      asio::co_spawn(runtime.executor(), pipeline->submit(job, sink), asio::detached);
      co_return 0;
    });
  };
  drive([&]() -> asio::awaitable<int> {
    (void)co_await pipeline->refreshPrinters();
    co_return 0;
  });

  constexpr int kSilentJobs = 6;  // more than the spooler has slots
  for (int i = 0; i < kSilentJobs; ++i) start("silent-" + std::to_string(i), queue);
  ASSERT_TRUE(lumaquill::test::wait_until([&] { return device.accepted() >= 1; }))
      << "no job asked the silent printer";
  start("healthy", PrivateCups::kColorQueue);
  ASSERT_TRUE(sink->wait_until(ended("healthy"), lumaquill::test::kEventLimit)) << "the healthy queue's job never ended";
  EXPECT_EQ(device.hung_up_on(), 0) << "the healthy queue's job waited until questions to the silent printer gave up";
  {
    std::lock_guard lock(sink->mutex);
    for (const auto& r : sink->reports) {
      if (r.job == "healthy" && r.status != PrintStatus::Printing) {
        EXPECT_EQ(r.status, PrintStatus::Success) << (r.failure ? r.failure->message : "");
      }
    }
  }

  // The printer goes away: its jobs go on to the spooler with the queue's own capabilities, and
  // the next job for it does not ask it again.
  device.hang_up();
  for (int i = 0; i < kSilentJobs; ++i) {
    ASSERT_TRUE(sink->wait_until(ended("silent-" + std::to_string(i)), lumaquill::test::kEventLimit))
        << "a job for the silent printer never ended";
  }
  const int asked = device.accepted();
  start("silent-again", queue);
  ASSERT_TRUE(sink->wait_until(ended("silent-again"), lumaquill::test::kEventLimit));
  EXPECT_EQ(device.accepted(), asked) << "the printer that did not answer was asked again at once";
  {
    std::lock_guard lock(sink->mutex);
    for (const auto& r : sink->reports) {
      if (r.status == PrintStatus::Failed) ADD_FAILURE() << r.job << ": " << r.failure->message;
    }
  }
  cups.run_tool({"lpadmin", "-h", cups.server(), "-x", queue});
}

TEST_F(PipelineTest, ManyJobsAtOnceEachGetTheirOwnEnd) {
  server.route("/a.pdf", ok_route("application/pdf", "%PDF-1.7"));
  server.route("/missing.pdf", lumaquill::test::status_route(404, "Not Found"));
  backend->overlap_awaited = 2;
  auto pipeline = ensure_pipeline();
  auto sink = std::make_shared<RecordingSink>();
  constexpr int kJobs = 20;
  drive([&]() -> asio::awaitable<int> {
    (void)co_await pipeline->refreshPrinters();
    for (int i = 0; i < kJobs; ++i) {
      quireline::PrintJob job{"job-" + std::to_string(i), server.url(i % 2 ? "/a.pdf" : "/missing.pdf"), "Office Laser", {}};
      co_await pipeline->submit(job, sink);
    }
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(sink->mutex);
        int finals = 0;
        for (const auto& r : sink->reports) finals += r.status != PrintStatus::Printing;
        if (finals == kJobs) break;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  });
  std::map<std::string, std::vector<PrintStatus>> by_job;
  for (const auto& r : sink->reports) by_job[r.job].push_back(r.status);
  ASSERT_EQ(by_job.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    const auto& seen = by_job["job-" + std::to_string(i)];
    if (i % 2) {
      EXPECT_EQ(seen, (std::vector<PrintStatus>{PrintStatus::Printing, PrintStatus::Success})) << i;
    } else {
      EXPECT_EQ(seen, (std::vector<PrintStatus>{PrintStatus::Failed})) << i;
    }
  }
  EXPECT_EQ(backend->printer_reads.load(), kJobs) << "one reading per job";
  // A burst reaches the spooler a few jobs at a time (its connections are limited), yet in parallel.
  EXPECT_LE(backend->most_at_spooler.load(), 4);
  EXPECT_GE(backend->most_at_spooler.load(), 2);
  EXPECT_TRUE(temp_is_empty());
}

// A queue that takes every job: A4 only, with ids counting up.
class TakingQueues : public quireline::PrintQueues {
 public:
  quireline::Result<std::vector<quireline::PrinterEntry>> list() override {
    return std::vector<quireline::PrinterEntry>{{"Office Laser", std::nullopt, 0}};
  }
  quireline::Result<std::unique_ptr<quireline::QueueReading>> read(const std::string& name) override {
    return std::unique_ptr<quireline::QueueReading>(std::make_unique<Reading>(name, submitted));
  }
  std::atomic<int> submitted{0};

 private:
  class Reading : public quireline::QueueReading {
   public:
    Reading(std::string name, std::atomic<int>& submitted) : name_(std::move(name)), submitted_(submitted) {
      quireline::QueueMedia a4;
      a4.keyword = "iso_a4_210x297mm";
      a4.width = 210000;
      a4.height = 297000;
      capabilities_.media = {a4};
      capabilities_.media_default = a4.keyword;
    }
    const std::string& name() const override { return name_; }
    const quireline::QueueCapabilities& capabilities() const override { return capabilities_; }
    quireline::JobOptions supportedJobOptions(const quireline::JobOptions& options) override { return options; }
    quireline::Result<int> submitPdfJob(const fs::path&, const std::string&, const quireline::JobOptions&) override {
      return ++submitted_;
    }

   private:
    const std::string name_;
    std::atomic<int>& submitted_;
    quireline::QueueCapabilities capabilities_;
  };
};

// "Converts" by writing a one-page PDF; counts conversions that overlap.
class PdfWritingConverter : public quireline::OfficeConverter {
 public:
  quireline::Status convert(const fs::path&, const fs::path& pdf) override {
    const int now = ++converting_;
    int seen = most_at_once.load();
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
    }
    lumaquill::test::write_sample_pdf(pdf);
    --converting_;
    return {};
  }
  std::optional<int> warmProcessGroup() const override { return std::nullopt; }
  void stop() override {}
  std::atomic<int> most_at_once{0};

 private:
  std::atomic<int> converting_{0};
};

// Office jobs wait for the one conversion slot without holding a blocking thread: with more of
// them than the pool has threads, the one converting still finds threads to lay out and submit
// its PDF, and every job prints, one conversion at a time.
TEST(OfficeSlot, MoreOfficeJobsThanBlockingThreadsAllPrint) {
  TempDir temp;
  quireline::EnvProbePaths helpers;
  helpers.office_program_dir = temp.path() / "program";
  fs::create_directories(helpers.office_program_dir);
  for (const char* file : {"libswlo.so", "pyuno.so"}) std::ofstream(helpers.office_program_dir / file) << "x";
  fs::create_directories(temp.path() / "downloads");
  ::setenv("TMPDIR", (temp.path() / "downloads").c_str(), 1);

  HttpTestServer server;
  server.route("/letter.docx", ok_route("", "PK not really a document"));
  auto queues = std::make_shared<TakingQueues>();
  auto converter = std::make_shared<PdfWritingConverter>();
  auto backend = std::make_shared<quireline::SpoolerPrintBackend>(queues, helpers, nullptr, converter);
  constexpr std::size_t kPoolThreads = 4;
  constexpr int kJobs = 12;
  lumaquill::Runtime runtime(2, kPoolThreads);
  auto pipeline = std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), backend);
  auto sink = std::make_shared<RecordingSink>();
  auto all_ended = [&](const std::vector<Report>& reports) {
    return std::count_if(reports.begin(), reports.end(),
                         [](const Report& r) { return r.status != PrintStatus::Printing; }) == kJobs;
  };
  // The runtime runs until every job has ended; on a stall, the waiting task gives up and the
  // test's end waits for the stalled pool (as a stalled agent would: for ever).
  std::thread waiting([&] {
    sink->wait_until(all_ended, lumaquill::test::kEventLimit);
    runtime.stop(0);
  });
  runtime.run([&]() -> asio::awaitable<int> {
    (void)co_await pipeline->refreshPrinters();
    for (int i = 0; i < kJobs; ++i) {
      quireline::PrintJob job{"job-" + std::to_string(i), server.url("/letter.docx"), "Office Laser", {}};
      co_await pipeline->submit(job, sink);
    }
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return 0;
  });
  waiting.join();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(sink->wait_until(all_ended, 0ms))
      << "Office jobs stalled: " << queues->submitted.load() << " of " << kJobs << " printed";
  for (const auto& r : sink->reports) {
    EXPECT_NE(r.status, PrintStatus::Failed) << r.job << ": " << r.failure->message;
  }
  EXPECT_EQ(queues->submitted.load(), kJobs);
  EXPECT_EQ(converter->most_at_once.load(), 1);
}

}  // namespace
