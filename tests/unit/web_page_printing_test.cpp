// Web pages: the render request a job makes, the headless browser itself (one process kept warm,
// stopped whole), and jobs end to end through the pipeline to the virtual printers of a private
// CUPS, with pages served by a loopback server of the tests' own.
#include "quireline_ext/printing/web_page_printing.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <mutex>

#include "app/runtime.h"
#include "harness/recording_sink.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/pdf_fixtures.h"
#include "harness/print_schema_fixtures.h"
#include "harness/private_cups.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "jobs/job_services.h"
#include "quireline_kit/pipeline.h"
#include "quireline_kit/spooler_print_backend.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using lumaquill::test::HttpTestServer;
using lumaquill::test::PrivateCups;
using lumaquill::test::TempDir;
using lumaquill::test::wait_until;
using quireline::PrintStatus;
using namespace std::chrono_literals;

namespace {

// Micrometres in an inch. An A5 width of 148000 is 148000 / 25400 = 5.827 inches, which at 72
// points to the inch is the 419.53 points expected below.
constexpr double kInch = 25'400.0;

// The processes whose process group is `group`, from /proc.
std::vector<int> processes_in_group(int group) {
  std::vector<int> found;
  // With an error code, a /proc that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only directories named by a number are processes; /proc also holds entries such as "meminfo"
    // and "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = lumaquill::test::read_file(entry.path() / "stat");
    // The command name stands in parentheses as the second field and may itself hold spaces and
    // parentheses, so the text is split after the last one. In "42 (a) b) S 1 42" the fields read
    // are then S, 1 and 42.
    auto close = stat.rfind(')');
    // Without this check npos + 2 would wrap round to 1 and the fields would be read from the
    // wrong place.
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    // A zombie has ended but stays listed until its parent collects it. Counting it would make a
    // group look alive after all its programs had stopped.
    if (pgrp == group && state != "Z") found.push_back(std::stoi(name));
  }
  return found;
}

// The job files (".tmpXXXXXX.pdf") left in the temporary folder. The browser keeps a folder of
// its own there while it runs.
std::vector<std::string> job_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename().string());
  }
  return names;
}

// ---------------------------------------------------------------------------------------------
// The request a job makes of the renderer.

TEST(WebRenderRequest, PaperFromThePrintersSizesAndOrientationFromTheJob) {
  const auto capabilities =
      lumaquill::test::read_print_schema_ok(lumaquill::test::print_schema_fixture("driver_capabilities.xml"));
  struct Case {
    std::optional<std::string> page_size;
    std::optional<std::string> orientation;
    std::optional<double> width_micrometres;  // none: the browser's default paper
    double height_micrometres;
    bool landscape;
  };
  // Names match without regard to case or to white space around them, but not inside: " LandScape
  // " turns the page and "land scape" does not. A5 landscape still gives 148000 by 210000, because
  // the turn travels only in the flag and the paper keeps its upright measures.
  const Case cases[] = {
      {" a5 ", " LandScape ", 148000, 210000, true},
      {"A4", "landscape", 210000, 297000, true},
      {"A4", "Portrait", 210000, 297000, false},
      {std::nullopt, "auto", std::nullopt, 0, false},
      {"Tabloid", std::nullopt, std::nullopt, 0, false},  // the printer has none: the ticket will say so
      {std::nullopt, "Reverse landscape", std::nullopt, 0, false},
      {std::nullopt, "\tlandscape\n", std::nullopt, 0, true},
      {std::nullopt, "land scape", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    quireline::PrintOptions options;
    options.pageSize = c.page_size;
    options.orientation = c.orientation;
    auto request = quireline::webRenderRequestFor(capabilities, options, "http://127.0.0.1/x.html", "/tmp/out.pdf");
    const std::string label = c.page_size.value_or("-") + " / " + c.orientation.value_or("-");
    EXPECT_EQ(request.url, "http://127.0.0.1/x.html");
    EXPECT_EQ(request.landscape, c.landscape) << label;
    if (c.width_micrometres) {
      // Width and height are set together or not at all; one alone would describe no paper.
      ASSERT_TRUE(request.page_width_inches && request.page_height_inches) << label;
      EXPECT_DOUBLE_EQ(*request.page_width_inches, *c.width_micrometres / kInch) << label;
      EXPECT_DOUBLE_EQ(*request.page_height_inches, c.height_micrometres / kInch) << label;
    } else {
      EXPECT_FALSE(request.page_width_inches || request.page_height_inches) << label;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The headless browser itself.

class HeadlessChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("/page.html", lumaquill::test::html_route("<html><body><p>Plain page</p></body></html>"));
  }

  // The profile lies in the test's own folder, so no test meets a browser profile left by another.
  quireline::WebRendererSettings settings() const {
    quireline::WebRendererSettings settings;
    settings.user_data_dir = temp_.path() / "profile";
    return settings;
  }

  // Each caller passes a name of its own, so that a PDF left by an earlier render cannot be taken
  // for the result of a later one.
  quireline::WebRenderRequest request(const std::string& name) const {
    quireline::WebRenderRequest request;
    request.url = server_.url("/page.html");
    request.output = temp_.path() / name;
    return request;
  }

  // The renderers are locals of the test bodies and are destroyed before these members, so the
  // profile folder and the server outlast their users.
  TempDir temp_;
  HttpTestServer server_;
};

TEST_F(HeadlessChromium, RendersThePaperAndOrientationAsked) {
  auto renderer = quireline::WebPageRenderer::create(settings());
  struct Case {
    const char* name;
    std::optional<double> width_inches, height_inches;
    bool landscape;
    double width_pt, height_pt;
  };
  // Sizes asked for are in inches and sizes expected are in points: 210000 / 25400 * 72 = 595.28.
  // Letter is 8.5 by 11 inches, hence 612 by 792. For landscape the request keeps the upright
  // measures and the expected pair is swapped.
  const Case cases[] = {
      {"a5-portrait", 148000 / kInch, 210000 / kInch, false, 419.53, 595.28},
      {"a5-landscape", 148000 / kInch, 210000 / kInch, true, 595.28, 419.53},
      {"default-portrait", std::nullopt, std::nullopt, false, 612, 792},  // the browser's own: Letter
      {"default-landscape", std::nullopt, std::nullopt, true, 792, 612},
  };
  for (const Case& c : cases) {
    auto r = request(std::string(c.name) + ".pdf");
    r.page_width_inches = c.width_inches;
    r.page_height_inches = c.height_inches;
    r.landscape = c.landscape;
    auto rendered = renderer->render(r);
    ASSERT_TRUE(rendered.ok()) << c.name << ": " << rendered.error();
    auto pages = lumaquill::test::render_pdf(r.output);
    // One page exactly: this also guards the pages[0] accesses below.
    ASSERT_EQ(pages.size(), 1u) << c.name;
    EXPECT_NEAR(pages[0].width_pt, c.width_pt, 1) << c.name;
    EXPECT_NEAR(pages[0].height_pt, c.height_pt, 1) << c.name;
    EXPECT_NE(pages[0].text.find("Plain page"), std::string::npos) << c.name << ": " << pages[0].text;
    // The server's address is in the page's URL but not in its text, so finding it would mean that
    // the browser had printed its own header or footer.
    EXPECT_EQ(pages[0].text.find("127.0.0.1"), std::string::npos) << c.name << ": no header or footer";
  }
  // The mask leaves out the set-id and sticky bits; of the rest, the profile folder must have
  // exactly the owner's three (0700).
  EXPECT_EQ(fs::status(temp_.path() / "profile").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(HeadlessChromium, KeepsOneBrowserAndStartsAnotherWhenItDied) {
  auto renderer = quireline::WebPageRenderer::create(settings());
  EXPECT_FALSE(renderer->browserProcess()) << "nothing starts before the first page";
  ASSERT_TRUE(renderer->render(request("1.pdf")).ok());
  auto first = renderer->browserProcess();
  ASSERT_TRUE(first);
  ASSERT_TRUE(renderer->render(request("2.pdf")).ok());
  // Comparing process numbers is what shows the reuse; a successful second render alone would also
  // come from a browser started afresh.
  EXPECT_EQ(renderer->browserProcess(), first) << "the second page used the same browser";

  ::kill(*first, SIGKILL);
  // Waits for the renderer to notice the death. Rendering straight after the kill could still meet
  // the dying browser, and the test would then depend on timing.
  ASSERT_TRUE(wait_until([&] { return renderer->browserProcess() != first; }));
  auto again = renderer->render(request("3.pdf"));
  ASSERT_TRUE(again.ok()) << again.error();
  auto second = renderer->browserProcess();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // The signal went to the browser's process alone, not to its group, so the helpers must go by
  // other means. The browser's process number serves as the number of its group.
  EXPECT_TRUE(wait_until([&] { return processes_in_group(*first).empty(); })) << "the dead browser's helpers are gone";
}

TEST_F(HeadlessChromium, TheBrowserAndItsWholeGroupGoWhenIdleOrClosed) {
  auto s = settings();
  // A short limit so that the test sees the idle stop without a long wait.
  s.idle_limit = 300ms;
  auto idling = quireline::WebPageRenderer::create(s);
  ASSERT_TRUE(idling->render(request("idle.pdf")).ok());
  auto idle_browser = idling->browserProcess();
  ASSERT_TRUE(idle_browser);
  ASSERT_TRUE(wait_until([&] { return !idling->browserProcess(); })) << "the browser outlived its idle limit";
  EXPECT_TRUE(wait_until([&] { return processes_in_group(*idle_browser).empty(); }));
  // Stopping for idleness is not final: the next render starts a browser again.
  auto later = idling->render(request("later.pdf"));
  EXPECT_TRUE(later.ok()) << later.error();

  // A profile serves one browser at a time, and the idling renderer's browser, started again for
  // the later page, may still run: this renderer has a profile of its own.
  auto closing_settings = settings();
  closing_settings.user_data_dir = temp_.path() / "profile-closing";
  auto closing = quireline::WebPageRenderer::create(closing_settings);
  auto closed = closing->render(request("closed.pdf"));
  ASSERT_TRUE(closed.ok()) << closed.error();
  auto closed_browser = closing->browserProcess();
  ASSERT_TRUE(closed_browser);
  // Shows that the group lookup finds the running browser. Without this, the empty group expected
  // at the end would prove nothing.
  EXPECT_FALSE(processes_in_group(*closed_browser).empty());
  closing->close();
  // Checked without waiting: the renderer must have let go of its browser when close() returns,
  // while the processes of the group may take a moment to vanish.
  EXPECT_FALSE(closing->browserProcess());
  EXPECT_TRUE(wait_until([&] { return processes_in_group(*closed_browser).empty(); }));
}

// A program that never answers on the pipe stands for a browser that hangs while starting: the
// start's time-out kills it together with what it started.
TEST_F(HeadlessChromium, StartProblemsAreTextsAndAHungStartIsKilledWhole) {
  auto missing = settings();
  // The path and the command name both lead nowhere, so a browser installed on the test machine is
  // not picked up instead.
  missing.browser.browser_binary = temp_.path() / "no-chromium";
  missing.browser.browser_command = "lumaquill-no-such-browser";
  auto not_installed = quireline::WebPageRenderer::create(missing)->render(request("x.pdf"));
  ASSERT_FALSE(not_installed.ok());
  EXPECT_EQ(not_installed.error(), "Chromium is not installed. HTML printing requires Chromium.");

  auto unusable = settings();
  // A regular file stands where the profile's parent folder should be, so creating the folder
  // fails with "Not a directory" whatever rights the test runs with.
  std::ofstream(temp_.path() / "a-file") << "x";
  unusable.user_data_dir = temp_.path() / "a-file" / "profile";
  auto no_profile = quireline::WebPageRenderer::create(unusable)->render(request("x.pdf"));
  ASSERT_FALSE(no_profile.ok());
  EXPECT_EQ(no_profile.error(), "Failed to create Chromium user data folder: Not a directory");

  const fs::path hung = temp_.path() / "hung-browser";
  const fs::path pid_file = temp_.path() / "hung.pid";
  // The shell writes its own process number first, then starts a child and waits for it, so there
  // are two processes to kill. The unnamed stream closes the file at the end of the statement; a
  // program still open for writing could not be executed.
  std::ofstream(hung) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nsleep 300 &\nwait\n";
  fs::permissions(hung, fs::perms::owner_all);
  auto silent = settings();
  silent.browser.browser_binary = hung;
  // Appears in the expected message as "0.5s".
  silent.start_limit = 500ms;
  auto timed_out = quireline::WebPageRenderer::create(silent)->render(request("x.pdf"));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Environment creation: timed out after 0.5s");
  // The number the script wrote is looked up as a process group, so the check covers the shell and
  // its sleeping child alike.
  const int group = std::stoi(lumaquill::test::read_file(pid_file));
  EXPECT_TRUE(wait_until([&] { return processes_in_group(group).empty(); })) << "the hung start and its child are killed";

  // A message that never ends (100 MB without its closing NUL) is refused long before the start's
  // limit instead of being kept whole, and the program goes with its group.
  const fs::path endless = temp_.path() / "endless-browser";
  const fs::path endless_pid = temp_.path() / "endless.pid";
  // Descriptor 4 is the one a browser controlled over a pipe writes its messages to. The zero
  // bytes are turned into "x" because a NUL would end the message, and this one must stay
  // unfinished.
  std::ofstream(endless) << "#!/bin/sh\necho $$ > '" << endless_pid.string()
                         << "'\nhead -c 100000000 /dev/zero | tr '\\000' x >&4\nsleep 300 &\nwait\n";
  fs::permissions(endless, fs::perms::owner_all);
  auto flooding = settings();
  flooding.browser.browser_binary = endless;
  // Far longer than the refusal should take, so the error has to come from the oversized message.
  // A time-out would also give another text than the one expected below.
  flooding.start_limit = 60s;
  auto flooded = quireline::WebPageRenderer::create(flooding)->render(request("x.pdf"));
  ASSERT_FALSE(flooded.ok());
  EXPECT_EQ(flooded.error(), "Environment creation: channel disconnected");
  const int flooding_group = std::stoi(lumaquill::test::read_file(endless_pid));
  EXPECT_TRUE(wait_until([&] { return processes_in_group(flooding_group).empty(); }));
}

// A picture of noise as an uncompressed BMP (24 bits, rows bottom-up, padded to 4 bytes): no
// compression shrinks it, so a page showing it prints to a PDF about as large as its pixels.
std::string noise_bmp(int width, int height) {
  // Adding 3 and clearing the two lowest bits rounds up to a multiple of 4: a width of 5 needs 15
  // bytes and gets 16, while 1200 needs 3600 and gets no padding.
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  const std::uint32_t pixels = row * static_cast<std::uint32_t>(height);
  std::string bmp;
  // Writes the lowest byte first, as BMP stores its numbers: put(54, 4) gives the bytes 54, 0, 0,
  // 0.
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  bmp += "BM";
  // The file's whole size: 14 bytes of file header and 40 of picture header make 54, then the
  // pixels. The same 54 is written again below as the offset where the pixels begin.
  put(54 + pixels, 4);
  put(0, 4);
  put(54, 4);
  // The picture header begins here with its own length, followed by width, height, one colour
  // plane and 24 bits a pixel. A positive height means that the rows run from the bottom up.
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  // Pixels per metre across and down; 2835 is about 72 to the inch.
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  // A fixed start gives the same picture in every run, so the size of the PDF does not vary by
  // chance.
  std::uint32_t state = 20261215;
  for (std::uint32_t i = 0; i < pixels; ++i) {
    // Unsigned arithmetic wraps at 32 bits by definition, which the generator relies on.
    state = state * 1664525u + 1013904223u;
    // Takes the top byte: in a generator that wraps at a power of two the low bits repeat after
    // short periods, and such a pattern could be compressed.
    bmp.push_back(static_cast<char>(state >> 24));
  }
  return bmp;
}

// A page whose PDF outgrows the limit fails the render with the size it may have, and no more than
// that reaches the output; the same browser goes on with the next page.
TEST_F(HeadlessChromium, APdfPastTheSizeLimitFailsTheRenderWithoutWritingItWhole) {
  // 1048576 bytes, the "1MB" of the message. The noise has 1200 * 3 * 1000 = 3600000 bytes of
  // pixels, more than three times as much.
  constexpr std::uint64_t kLimit = 1 << 20;
  server_.route("/noise.bmp", lumaquill::test::ok_route("image/bmp", noise_bmp(1200, 1000)));  // 3.6 MB of pixels
  server_.route("/noise.html",
                lumaquill::test::html_route("<html><body><img src='/noise.bmp' style='width:100%'></body></html>"));
  auto limited = settings();
  limited.pdf_byte_limit = kLimit;
  auto renderer = quireline::WebPageRenderer::create(limited);

  auto large = request("large.pdf");
  large.url = server_.url("/noise.html");
  auto refused = renderer->render(large);
  // The text after << is evaluated only when the check fails, so file_size is not asked here about
  // a file that may be absent.
  ASSERT_FALSE(refused.ok()) << "a PDF of " << fs::file_size(large.output) << " bytes was written";
  EXPECT_EQ(refused.error(), "PrintToPdf: PDF too large (max 1MB)");
  std::error_code ec;
  const auto written = fs::file_size(large.output, ec);
  // A missing output is as good as a short one. For a missing file file_size sets the error code
  // and returns the largest value, which the size comparison alone would reject.
  EXPECT_TRUE(ec || written <= kLimit) << written << " bytes written";
  const auto browser = renderer->browserProcess();
  ASSERT_TRUE(browser) << "the browser went with the refused page";

  auto plain = request("plain.pdf");
  auto rendered = renderer->render(plain);
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  // The refusal must end the one render and not the browser: the same process serves the next
  // page.
  EXPECT_EQ(renderer->browserProcess(), browser);
  auto pages = lumaquill::test::render_pdf(plain.output);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].text.find("Plain page"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Jobs end to end.

using lumaquill::test::RecordingSink;
using lumaquill::test::Report;

using MakePipeline = std::function<std::shared_ptr<quireline::PrintPipeline>(lumaquill::Runtime&)>;

// Submits the jobs together on one pipeline and returns each one's reports once all have ended.
std::vector<std::vector<Report>> print_jobs(const MakePipeline& make, const std::vector<quireline::PrintJob>& jobs) {
  lumaquill::Runtime runtime(2);
  auto pipeline = make(runtime);
  // One sink for each job at the same index, so the reports come back in the order of the jobs
  // even when the jobs end in another order.
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  for (size_t i = 0; i < jobs.size(); ++i) sinks.push_back(std::make_shared<RecordingSink>());
  auto all_ended = [&] {
    return std::all_of(sinks.begin(), sinks.end(), [](const auto& sink) { return sink->ended(); });
  };
  runtime.run([&]() -> asio::awaitable<int> {
    auto names = co_await pipeline->refreshPrinters();
    // Without a printer list no job is submitted. The report lists then stay empty and the
    // callers' checks on their sizes fail, which is why the returned 1 is not looked at.
    if (!names) co_return 1;
    for (size_t i = 0; i < jobs.size(); ++i) {
      quireline::PrintJob job = jobs[i];
      co_await pipeline->submit(job, sinks[i]);
    }
    // At most 6000 rounds of 10 ms, so a job that does not end holds the test for about a minute.
    // Whatever was reported by then is returned, and the callers must check the number of reports
    // before indexing.
    for (int i = 0; i < 6000 && !all_ended(); ++i) {
      // Waiting on a timer suspends only this coroutine; a sleep would hold one of the runtime's
      // threads.
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
  });
  std::vector<std::vector<Report>> reports;
  for (auto& sink : sinks) {
    // The runtime still exists here and a sink may be written to from its threads, so its list is
    // copied under its mutex.
    std::lock_guard lock(sink->mutex);
    reports.push_back(sink->reports);
  }
  return reports;
}

// Starting a browser and a print service is slow, so the suite shares one of each, while each test
// has its own temporary folder and page server. Because the printer's records last from test to
// test, a test notes how many jobs a queue has before it prints.
class WebPagesOnCups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = &PrivateCups::shared();
    // Held by a plain pointer so that the suite's teardown decides when the folder goes.
    profiles_ = new TempDir;
    quireline::WebRendererSettings settings;
    settings.user_data_dir = profiles_->path() / "webview2_print";
    // Each test has a temporary folder of its own, gone at its end; the browser the tests share
    // streams its PDFs through one that lasts as long as the suite.
    settings.temporary_dir = profiles_->path() / "tmp";
    renderer_ = quireline::WebPageRenderer::create(settings);
  }
  static void TearDownTestSuite() {
    // The renderer goes first because its browser uses the profile and temporary folders below
    // profiles_; deleting them earlier would pull them from under a running browser. The shared
    // CUPS is not owned here and is left alone.
    renderer_.reset();
    delete profiles_;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test prints without a print
    // service.
    ASSERT_TRUE(cups_->ok()) << cups_->failure();
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  // Runs before temp_ is destroyed, so TMPDIR does not go on naming a deleted folder.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  static MakePipeline spooler_pipeline() {
    // renderer_ is static and so is not captured: the function reads it when a pipeline is made.
    return [](lumaquill::Runtime& runtime) {
      // The suite's renderer, kept warm from one test to the next as the agent keeps it.
      auto backend = std::make_shared<quireline::SpoolerPrintBackend>(quireline::systemPrintQueues(),
                                                                      quireline::EnvProbePaths{}, renderer_);
      return std::make_shared<quireline::PrintPipeline>(runtime.executor(), runtime.blocking(), backend);
    };
  }

  // Makes a new pipeline for its single job and returns that job's reports; only the renderer is
  // carried over between calls.
  std::vector<Report> print(const std::string& url, const std::string& queue, quireline::PrintOptions options = {}) {
    return print_jobs(spooler_pipeline(), {{"web", url, queue, std::move(options)}})[0];
  }

  // Compares the whole request target, so a query string would make a path count as another one.
  bool requested(const std::string& path) const {
    auto requests = server_.requests();
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.target == path; });
  }

  static PrivateCups* cups_;
  static TempDir* profiles_;
  static std::shared_ptr<quireline::WebPageRenderer> renderer_;
  TempDir temp_;
  HttpTestServer server_;
};
PrivateCups* WebPagesOnCups::cups_ = nullptr;
TempDir* WebPagesOnCups::profiles_ = nullptr;
std::shared_ptr<quireline::WebPageRenderer> WebPagesOnCups::renderer_;

TEST_F(WebPagesOnCups, PagesPrintAsTheyLookWithScriptsOff) {
  // The second paragraph is empty until the script fills it, so its words appear in print only if
  // scripts ran.
  server_.route("/scripted.html", lumaquill::test::html_route(
      "<html><body><p>Static words</p><p id='s'></p>"
      "<script>document.getElementById('s').textContent = 'Scripted words';</script></body></html>"));
  // Were scripts on, the dialogs would wait for an answer that nobody gives; the page has to print
  // without them.
  server_.route("/asks.html", lumaquill::test::html_route(
      "<html><body><p>Asking page</p><script>"
      "navigator.geolocation.getCurrentPosition(function () {}, function () {});"
      "Notification.requestPermission(); alert('hello'); confirm('sure?');"
      "</script></body></html>"));
  // The character set is named in the header because the page does not declare it; otherwise the
  // browser would have to guess how to read these bytes.
  server_.route("/chinese.html", lumaquill::test::ok_route("text/html; charset=utf-8",
      "<html><body><p>\xE6\x89\x93\xE5\x8D\xB0\xE6\xB5\x8B\xE8\xAF\x95\xE9\xA1\xB5</p></body></html>"));  // 打印测试页

  struct Case {
    const char* path;
    const char* queue;
    std::optional<std::string> page_size;
    std::optional<std::string> orientation;
    const char* shown;        // text the printed page has
    const char* not_shown;    // text it must not have ("" for none)
    const char* media;        // in the printer's media-col ("" for the queue's default)
    // The printed paper, either way round: the spooler turns a landscape job's pages itself.
    double short_side_pt, long_side_pt;  // 0: not checked
  };
  // The media sizes are in hundredths of a millimetre: A5 is 148 by 210 mm, hence 14800 by 21000.
  // The upright measures are expected for the landscape row too.
  const Case cases[] = {
      {"/scripted.html", PrivateCups::kMonoQueue, std::nullopt, std::nullopt, "Static words", "Scripted words", "", 0, 0},
      {"/asks.html", PrivateCups::kMonoQueue, std::nullopt, std::nullopt, "Asking page", "", "", 0, 0},
      // Only the first four characters: the font's text mapping gives the last one as the radical
      // of the same shape.
      {"/chinese.html", PrivateCups::kColorQueue, "A4", "portrait", "\xE6\x89\x93\xE5\x8D\xB0\xE6\xB5\x8B\xE8\xAF\x95",
       "", "x-dimension=21000 y-dimension=29700", 595.28, 841.89},
      {"/scripted.html", PrivateCups::kColorQueue, "A5", " LandScape ", "Static words", "Scripted words",
       "x-dimension=14800 y-dimension=21000", 419.53, 595.28},
  };
  for (const Case& c : cases) {
    quireline::PrintOptions options;
    options.pageSize = c.page_size;
    options.orientation = c.orientation;
    // Counted before printing: the records are numbered from zero, so the old count is the index
    // of the job about to come.
    size_t seen = cups_->recorded_jobs(c.queue).size();
    auto reports = print(server_.url(c.path), c.queue, options);
    // A job reports twice, first that it is printing and then its outcome.
    ASSERT_EQ(reports.size(), 2u) << c.path;
    EXPECT_EQ(reports[0].status, PrintStatus::Printing);
    ASSERT_EQ(reports[1].status, PrintStatus::Success) << c.path << ": " << reports[1].failure->message;

    auto received = cups_->wait_for_job(c.queue, seen);
    ASSERT_TRUE(received) << c.path << ": the printer recorded no job";
    // An empty c.media is found in any text, so this check passes for the rows that leave the
    // paper to the queue.
    EXPECT_NE(received->attribute("media-col").find(c.media), std::string::npos) << received->attribute("media-col");
    auto pages = lumaquill::test::render_pdf(received->document);
    ASSERT_EQ(pages.size(), 1u) << c.path;
    EXPECT_NE(pages[0].text.find(c.shown), std::string::npos) << c.path << ": " << pages[0].text;
    if (*c.not_shown) {
      EXPECT_EQ(pages[0].text.find(c.not_shown), std::string::npos) << c.path;
    }
    if (c.short_side_pt > 0) {
      // Smaller and larger side are compared separately, so the check holds whether or not the
      // page arrives turned.
      EXPECT_NEAR(std::min(pages[0].width_pt, pages[0].height_pt), c.short_side_pt, 1) << c.path;
      EXPECT_NEAR(std::max(pages[0].width_pt, pages[0].height_pt), c.long_side_pt, 1) << c.path;
    }
  }
  // Waited for rather than checked at once, since the files may be deleted shortly after the
  // success is reported.
  EXPECT_TRUE(wait_until([&] { return job_files_in(temp_.path()).empty(); })) << "the rendered and composed PDFs are deleted";
}

TEST_F(WebPagesOnCups, FailuresNameTheUrlOrTheTicketAndLeaveNoJob) {
  std::string refused_url;
  {
    // The server ends with this block, which leaves a well-formed address at which nothing listens
    // any more.
    HttpTestServer gone;
    refused_url = gone.url("/refused.html");
  }
  server_.route("/page.html", lumaquill::test::html_route("<html><body>A page</body></html>"));
  server_.route("/missing.html", lumaquill::test::status_route(404, "Not Found"));
  server_.route("/broken.html", lumaquill::test::status_route(500, "Internal Server Error"));
  quireline::PrintOptions tabloid;
  tabloid.pageSize = "Tabloid";

  struct Case {
    std::string url;
    quireline::PrintOptions options;
    std::string message_start;
  };
  // The top-level name "invalid" is reserved and does not resolve, so this row fails at the name
  // lookup, unlike the refused connection above it.
  const std::string unknown_host = "http://no-such-host.invalid/page.html";
  const Case cases[] = {
      {refused_url, {}, "Navigation failed for URL: " + refused_url},
      {unknown_host, {}, "Navigation failed for URL: " + unknown_host},
      {server_.url("/missing.html"), {}, "Navigation failed for URL: " + server_.url("/missing.html")},
      {server_.url("/broken.html"), {}, "Navigation failed for URL: " + server_.url("/broken.html")},
      // Rendered on the browser's default paper, then refused by the ticket.
      {server_.url("/page.html"), tabloid, "Printer does not support paper size 'Tabloid'. Supported: "},
  };
  // Taken before the failing jobs, so that the count at the end would show any of them that
  // reached the printer.
  size_t seen = cups_->recorded_jobs(PrivateCups::kMonoQueue).size();
  for (const Case& c : cases) {
    auto reports = print(c.url, PrivateCups::kMonoQueue, c.options);
    ASSERT_EQ(reports.size(), 2u) << c.url;
    EXPECT_EQ(reports[0].status, PrintStatus::Printing);
    ASSERT_EQ(reports[1].status, PrintStatus::Failed) << c.url;
    // Only the beginning is compared because the paper message goes on with the sizes this printer
    // supports. The navigation messages are known in full and are compared whole just below.
    EXPECT_TRUE(reports[1].failure->message.starts_with(c.message_start)) << reports[1].failure->message;
    if (c.message_start.starts_with("Navigation")) {
      EXPECT_EQ(reports[1].failure->message, c.message_start);
    }
    EXPECT_EQ(reports[1].failure->kind, quireline::FailureKind::Other);
  }
  // Up to here only the Tabloid row has asked for this page, so the request must come from the job
  // that was later refused.
  EXPECT_TRUE(requested("/page.html")) << "the page was rendered before the ticket refused its paper";

  // The queue takes jobs in order: a good page printed now is the next the printer records.
  auto good = print(server_.url("/page.html"), PrivateCups::kMonoQueue);
  ASSERT_EQ(good.size(), 2u);
  ASSERT_EQ(good[1].status, PrintStatus::Success) << good[1].failure->message;
  ASSERT_TRUE(cups_->wait_for_job(PrivateCups::kMonoQueue, seen));
  // Exactly one more than before the failures. Had a failed page been queued, it would have been
  // recorded ahead of the good one and the count would be higher.
  EXPECT_EQ(cups_->recorded_jobs(PrivateCups::kMonoQueue).size(), seen + 1) << "a failed page reached the printer";
  EXPECT_TRUE(wait_until([&] { return job_files_in(temp_.path()).empty(); }));
}

// The full navigation limit: the page's head comes, its body never ends.
TEST_F(WebPagesOnCups, APageThatNeverFinishesLoadingTimesOutAndTheNextOnePrints) {
  // The closing tags are missing on purpose; the filler that follows keeps the body open.
  lumaquill::test::Route endless = lumaquill::test::html_route("<html><body><p>Never ends</p>");
  endless.framing = lumaquill::test::Route::Framing::Chunked;
  // 1000 bytes in pieces of 10 with a second between them take about 100 seconds, far beyond the
  // 15-second limit. The connection stays busy all the while, so the limit must cover the whole
  // load and not just a silent line.
  endless.filler_bytes = 1000;
  endless.piece_size = 10;
  endless.pause_between_pieces = 1s;
  server_.route("/endless.html", endless);
  server_.route("/after.html", lumaquill::test::html_route("<html><body>After the endless page</body></html>"));

  auto endless_job = print(server_.url("/endless.html"), PrivateCups::kMonoQueue);
  ASSERT_EQ(endless_job.size(), 2u);
  ASSERT_EQ(endless_job[1].status, PrintStatus::Failed);
  EXPECT_EQ(endless_job[1].failure->message, "Navigation: timed out after 15s");

  // Counted after the failed job, so the record waited for below belongs to the second page.
  size_t seen = cups_->recorded_jobs(PrivateCups::kMonoQueue).size();
  auto after = print(server_.url("/after.html"), PrivateCups::kMonoQueue);
  ASSERT_EQ(after.size(), 2u);
  ASSERT_EQ(after[1].status, PrintStatus::Success) << after[1].failure->message;
  auto received = cups_->wait_for_job(PrivateCups::kMonoQueue, seen);
  ASSERT_TRUE(received);
  // The text proves that the printer got the second page and not what had loaded of the first.
  auto pages = lumaquill::test::render_pdf(received->document);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NE(pages[0].text.find("After the endless page"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return job_files_in(temp_.path()).empty(); }));
}

// Each page is served only after a pause: rendered one after the other, the second request
// would come after the first page's pause.
TEST_F(WebPagesOnCups, TwoJobsAtOnceRenderTogetherAndBothPrint) {
  for (const char* path : {"/first.html", "/second.html"}) {
    lumaquill::test::Route slow = lumaquill::test::html_route(std::string("<html><body>Page ") + path + "</body></html>");
    // The pause sets the scale of the test: one page after the other would put the two requests at
    // least 3 seconds apart, and the check below accepts less than that.
    slow.pause_before_head = 3s;
    server_.route(path, slow);
  }
  size_t seen = cups_->recorded_jobs(PrivateCups::kColorQueue).size();
  // Both jobs go to one pipeline in one call; two calls of print() would run one after the other
  // and show nothing about rendering together.
  auto reports = print_jobs(spooler_pipeline(), {{"one", server_.url("/first.html"), PrivateCups::kColorQueue, {}},
                                                 {"two", server_.url("/second.html"), PrivateCups::kColorQueue, {}}});
  for (const auto& job : reports) {
    ASSERT_EQ(job.size(), 2u);
    ASSERT_EQ(job[1].status, PrintStatus::Success) << job[1].failure->message;
  }
  auto requests = server_.requests();
  std::vector<std::chrono::steady_clock::time_point> page_requests;
  for (const auto& r : requests) {
    // Keeps only the two pages, since a browser may ask a server for other things as well, such as
    // an icon.
    if (r.target == "/first.html" || r.target == "/second.html") page_requests.push_back(r.received_at);
  }
  ASSERT_EQ(page_requests.size(), 2u);
  // The absolute difference is used because either page may be asked for first.
  EXPECT_LT(std::chrono::abs(page_requests[1] - page_requests[0]), 3s) << "the second page waited for the first";
  // seen is the index of the first new record, so seen + 1 waits for the second and thereby for
  // both.
  ASSERT_TRUE(cups_->wait_for_job(PrivateCups::kColorQueue, seen + 1)) << "both jobs reached the printer";
  EXPECT_TRUE(wait_until([&] { return job_files_in(temp_.path()).empty(); }));
}

// The agent's own pipeline keeps the browser's profile where its settings say: under
// LOCALAPPDATA, else in the user's cache folder.
TEST_F(WebPagesOnCups, TheAgentsProfileFolderFollowsLocalAppData) {
  server_.route("/page.html", lumaquill::test::html_route("<html><body>Profile page</body></html>"));
  // Both possible profile places lie in this folder, so the test does not touch the user's real
  // cache.
  TempDir home;
  struct Case {
    const char* name;
    std::optional<fs::path> localappdata;
    fs::path expected;
  };
  // The rows differ only in the folder above "Lumaquill"; the part from there down is the same.
  const Case cases[] = {
      {"LOCALAPPDATA set", home.path() / "local", home.path() / "local" / "Lumaquill" / "webview2_print"},
      {"LOCALAPPDATA unset", std::nullopt, home.path() / "cache" / "Lumaquill" / "webview2_print"},
  };
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  for (const Case& c : cases) {
    if (c.localappdata) {
      ::setenv("LOCALAPPDATA", c.localappdata->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    // Called inside print_jobs, after this round has set its environment, so the pipeline is made
    // under the variables being tested. It is the agent's own pipeline and does not use the
    // suite's renderer.
    auto agent_pipeline = [](lumaquill::Runtime& runtime) {
      return lumaquill::make_spooler_pipeline(runtime.executor(), runtime.blocking());
    };
    auto reports = print_jobs(agent_pipeline, {{"p", server_.url("/page.html"), PrivateCups::kMonoQueue, {}}})[0];
    ASSERT_EQ(reports.size(), 2u) << c.name;
    EXPECT_EQ(reports[1].status, PrintStatus::Success) << c.name << ": " << reports[1].failure->message;
    // "Default" is the folder Chromium makes for its first profile inside the user data folder.
    // Finding it shows that a browser really ran there and that the folder was not merely created.
    EXPECT_TRUE(fs::is_directory(c.expected / "Default")) << c.name << ": the browser kept its profile there";
    // The folder must be open to its owner alone in either place, as a browser profile can hold
    // private data.
    EXPECT_EQ(fs::status(c.expected).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
  }
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
