// The management server's socket-free parts: masks, the bus, the environment check, routing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "web/event_bus.h"
#include "web/env_check.h"
#include "harness/temp_dir.h"
#include "web/mask.h"
#include "web/router.h"
#include "web/static_assets.h"
#include "quireline_kit/spooler_print_backend.h"

namespace asio = boost::asio;
using namespace lumaquill;

// Runs one coroutine to its end on the calling thread and returns its result; an exception thrown
// inside it comes out of get().
template <class T>
T run_async(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A run() that ended for lack of work leaves the context stopped. Without this, the next call's
  // run() would return at once and get() would wait forever.
  io.restart();
  io.run();
  return future.get();
}

TEST(Masks, SecretAddressAndUrl) {
  struct Case { std::string in, secret; };
  const std::string bullets = "\u2022\u2022\u2022\u2022";
  // The limit of 16 counts characters, not bytes. Above it the first eight and last eight stay: of
  // 0123456789abcdefg only the 8 is left out.
  for (const auto& c : std::vector<Case>{
           {"", bullets},
           {"0123456789abcdef", bullets},                       // 16: still hidden whole
           {"0123456789abcdefg", "01234567...9abcdefg"},        // 17: the halves overlap by one
           {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", bullets},  // 16 scalars, 32 bytes
       }) {
    EXPECT_EQ(mask_secret(c.in), c.secret) << c.in;
  }
  // 17 two-byte characters are cut on character boundaries.
  std::string accented;
  // Nine of one letter and eight of another make 17 characters, so the ninth is the one hidden. A
  // cut after eight bytes would keep only four letters.
  for (int i = 0; i < 17; ++i) accented += (i < 9 ? "\u00e9" : "\u00fc");
  EXPECT_EQ(mask_secret(accented), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc");

  // Four dotted parts keep the first two; three or five parts are hidden whole. The IPv6 address
  // keeps eight characters at each end, like a long secret.
  EXPECT_EQ(mask_address("127.0.0.1"), "127.0.***.***");
  EXPECT_EQ(mask_address("10.1.2"), bullets);
  EXPECT_EQ(mask_address("1.2.3.4.5"), bullets);
  EXPECT_EQ(mask_address("2001:db8:85a3::8a2e:370:7334"), "2001:db8...370:7334");

  EXPECT_EQ(mask_url(std::nullopt), std::nullopt);
  EXPECT_EQ(mask_url("http://"), "...");
  EXPECT_EQ(mask_url("https://a.io/x.pdf"), "https://a.io/x.p...");
  EXPECT_EQ(mask_url("http://a.io/1234"), "...");  // exactly 16
  EXPECT_EQ(mask_url("HTTP://example.com/doc.pdf"), "HTTP://e.../doc.pdf");
  EXPECT_EQ(mask_url("ftp://example.com/document.pdf"), "ftp://ex...ment.pdf");
}

// With room for 64 events, sending 100 pushes out 0 to 35, so a receiver that has not read yet
// continues at 36 and reports 36 skipped. The event sent before anyone subscribed is neither
// delivered nor counted as skipped.
TEST(EventBus, EventsReachEveryReceiverAndLaggersSkipAhead) {
  asio::io_context io;
  auto bus = EventBus::create(64);
  bus->send(BusEvent::summary("dropped"));  // nobody listens yet
  auto fast = bus->subscribe(io.get_executor());
  auto slow = bus->subscribe(io.get_executor());
  for (int i = 0; i < 100; ++i) bus->send(BusEvent::summary(std::to_string(i)));
  // The slow one starts at the oldest retained event: 100 sent, 64 kept.
  auto first = run_async(io, slow->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data(), "36");
  EXPECT_EQ(slow->skipped(), 36u);
  for (int i = 37; i < 100; ++i) ASSERT_EQ(run_async(io, slow->recv())->data(), std::to_string(i));

  EXPECT_EQ(BusEvent::connection_state(2).data(), "2");
  EXPECT_EQ(BusEvent::connection_state(2).name(), "connection");
  EXPECT_EQ(BusEvent::shutdown().data(), "1");
  bus->close();
  // This receiver has read nothing so far, so it too starts at 36 and has exactly 64 events left.
  // The read after them returns an empty optional because the bus is closed.
  for (int i = 0; i < 64; ++i) run_async(io, fast->recv());
  EXPECT_FALSE(run_async(io, fast->recv()));  // retained events first, then the end
}

// Points every probe path into a temporary folder, so programs installed on the test machine
// cannot change the answers.
class EnvCheck : public ::testing::Test {
 protected:
  // Also works on a file that already exists: it is rewritten and its mode set again, which lets a
  // test turn a plain file into an executable one.
  void touch(const std::filesystem::path& p, bool executable = false) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  }
  quireline::EnvProbePaths probe() {
    quireline::EnvProbePaths paths;
    paths.office_program_dir = dir.path() / "program";
    paths.browser_binary = dir.path() / "chromium-bin";
    paths.browser_command = "chromium";
    // Two folders joined by a colon, as in PATH, searched for the browser command besides its
    // fixed place.
    paths.search_path = (dir.path() / "bin1").string() + ":" + (dir.path() / "bin2").string();
    return paths;
  }
  test::TempDir dir;
  asio::io_context io;
  // The pool is installed on io, so io has to be declared, and thereby constructed, before it.
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io, 4);
};

TEST_F(EnvCheck, EachComponentIsFoundByItsOwnFile) {
  EnvironmentCheck check(pool, probe());
  // None of the probed folders exist yet; that counts as nothing installed, not as an error.
  EXPECT_EQ(run_async(io, check.run()), EnvStatus{});

  touch(dir.path() / "program/libswlo.so");
  touch(dir.path() / "program/pyuno.so");
  touch(dir.path() / "program/libsdlo.so");  // Draw alone does not make Impress
  touch(dir.path() / "bin2/chromium");       // on PATH but not executable
  auto found = run_async(io, check.run());
  // The fields are the browser, then Word, Excel and PowerPoint. Word is found here because both
  // the Writer library and the Python bridge are present.
  EXPECT_EQ(found, (EnvStatus{false, {true, false, false}}));

  touch(dir.path() / "bin2/chromium", true);
  touch(dir.path() / "program/libsclo.so");
  touch(dir.path() / "program/libslideshowlo.so");
  EXPECT_EQ(run_async(io, check.run()), (EnvStatus{true, {true, true, true}}));
  EXPECT_EQ(env_status_json(EnvStatus{true, {true, false, true}}),
            R"({"webview2":true,"office":{"word":true,"excel":false,"powerpoint":true}})");
}

// current() runs the check only when no answer is stored, run() checks again and replaces the
// stored answer, and detect_webview2() looks at the disk but leaves that answer alone.
TEST_F(EnvCheck, StoredUntilRefreshedAndNothingRunsUntilAsked) {
  EnvironmentCheck check(pool, probe());
  EXPECT_EQ(check.runs(), 0u);
  EXPECT_FALSE(check.stored());
  EXPECT_EQ(run_async(io, check.current()), EnvStatus{});
  touch(dir.path() / "chromium-bin", true);
  EXPECT_FALSE(run_async(io, check.current()).webview2);  // the stored answer
  // Still one run after two calls of current(): the first ran the check, the second reused its
  // answer.
  EXPECT_EQ(check.runs(), 1u);
  EXPECT_TRUE(run_async(io, check.detect_webview2()));  // afresh, without storing
  EXPECT_FALSE(check.stored()->webview2);
  EXPECT_TRUE(run_async(io, check.run()).webview2);
  EXPECT_TRUE(run_async(io, check.current()).webview2);
}

// A job for a web page or an Office document fails for a missing helper exactly when the page
// says the helper is missing: the job path and the check find the same programs.
TEST_F(EnvCheck, JobPathFindsWhatTheCheckFinds) {
  EnvironmentCheck check(pool, probe());
  // Gets the same paths as the check, so a differing answer can only come from how each of them
  // looks. The one object serves all steps, so its answers have to follow the files as they
  // appear.
  quireline::SpoolerPrintBackend job_path(nullptr, probe());
  struct Step {
    const char* name;
    std::filesystem::path file;
    bool executable;
    EnvStatus expected;
  };
  // Files stay from step to step, so each expected status includes what earlier steps installed
  // and the order matters. The non-executable chromium in bin1 is still there when bin2 gets its
  // own, which shows that the search passes over it and goes on.
  const Step steps[] = {
      {"nothing installed", {}, false, {}},
      {"browser on PATH, not executable", dir.path() / "bin1/chromium", false, {}},
      {"browser only on PATH", dir.path() / "bin2/chromium", true, {true, {}}},
      {"Writer without the Python bridge", dir.path() / "program/libswlo.so", false, {true, {}}},
      {"Writer", dir.path() / "program/pyuno.so", false, {true, {true, false, false}}},
      {"Calc", dir.path() / "program/libsclo.so", false, {true, {true, true, false}}},
      {"Impress", dir.path() / "program/libslideshowlo.so", false, {true, {true, true, true}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.file.empty()) touch(step.file, step.executable);
    EnvStatus seen = run_async(io, check.run());
    EXPECT_EQ(seen, step.expected);
    EXPECT_EQ(job_path.webRendererInstalled(), seen.webview2);
    EXPECT_EQ(job_path.officeInstalled(quireline::OfficeApp::Word), seen.office.word);
    EXPECT_EQ(job_path.officeInstalled(quireline::OfficeApp::Excel), seen.office.excel);
    EXPECT_EQ(job_path.officeInstalled(quireline::OfficeApp::PowerPoint), seen.office.powerpoint);
  }
  // Only the browser's fixed place, nothing on PATH.
  std::filesystem::remove(dir.path() / "bin2/chromium");
  // The non-executable file in bin1 remains but does not count, so the browser can be found only
  // at its fixed place.
  touch(dir.path() / "chromium-bin", true);
  EXPECT_TRUE(job_path.webRendererInstalled());
  EXPECT_TRUE(run_async(io, check.run()).webview2);
}

TEST(Router, PatternsMethodsAndDecodedParameters) {
  web::Router router;
  // The handler is never called here; match() only picks the route and decodes its parameters.
  web::Handler none = [](const web::Request&, const web::PathParams&) -> asio::awaitable<web::Reply> { co_return web::Reply{}; };
  router.add(web::http::verb::get, "/api/credentials/search", none);
  router.add(web::http::verb::post, "/api/credentials/{name}", none);
  router.add(web::http::verb::put, "/api/credentials/{name}/{handle}", none);
  router.add(web::http::verb::get, "/api/history", none);
  using K = web::Router::Match::Kind;
  // The path is split before it is decoded, so %2F stays inside the one name. Decoded first, it
  // would give two segments and fit the {name}/{handle} pattern, which has no POST.
  auto m = router.match(web::http::verb::post, "/api/credentials/Office%20Laser%2F2");
  ASSERT_EQ(m.kind, K::Found);
  EXPECT_EQ(m.params.at("name"), "Office Laser/2");
  m = router.match(web::http::verb::put, "/api/credentials/%E6%89%93/ab12");
  ASSERT_EQ(m.kind, K::Found);
  EXPECT_EQ(m.params.at("name"), "\u6253");
  EXPECT_EQ(m.params.at("handle"), "ab12");
  // HEAD is served by the GET route, whereas DELETE on the same path is a wrong method.
  EXPECT_EQ(router.match(web::http::verb::head, "/api/history").kind, K::Found);
  EXPECT_EQ(router.match(web::http::verb::delete_, "/api/history").kind, K::WrongMethod);
  // The literal path wins over {name}: POST is registered for the pattern, yet search is not taken
  // as a credential name.
  EXPECT_EQ(router.match(web::http::verb::post, "/api/credentials/search").kind, K::WrongMethod);
  // %FF decodes to a byte that is not valid UTF-8. The route does fit, so the answer is a bad
  // parameter and not a missing route. An empty name, as in the next line, fits no route.
  EXPECT_EQ(router.match(web::http::verb::post, "/api/credentials/%FF").kind, K::BadParameter);
  EXPECT_EQ(router.match(web::http::verb::post, "/api/credentials/").kind, K::NoRoute);
  EXPECT_EQ(router.match(web::http::verb::get, "/api/histories").kind, K::NoRoute);
}

TEST(StaticAssets, LookupFallbackAndMissingPage) {
  using web::Asset;
  const Asset with_page[] = {{"app-icon.png", "image/png", "PNG"},
                             {"assets/index-1.js", "text/javascript", "JS"},
                             {"index.html", "text/html", "<html>"}};
  struct Case { std::string target; std::string body; std::string type; };
  // Leading slashes and the query are dropped and a backslash counts as a slash, so
  // /assets\index-1.js finds assets/index-1.js. Names are case-sensitive. Whatever is not found
  // gets index.html with status 200, not 404.
  for (const auto& c : std::vector<Case>{{"/", "<html>", "text/html"},
                                         {"//index.html", "<html>", "text/html"},
                                         {"/assets/index-1.js?v=2", "JS", "text/javascript"},
                                         {"/assets\\index-1.js", "JS", "text/javascript"},
                                         {"/assets/missing.js", "<html>", "text/html"},
                                         {"/APP-ICON.PNG", "<html>", "text/html"},
                                         {"/app-icon.png", "PNG", "image/png"}}) {
    // In Beast, 11 means HTTP/1.1.
    web::Request req{web::http::verb::get, c.target, 11};
    auto res = web::static_asset_handler(req, with_page);
    EXPECT_EQ(res.result_int(), 200) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    EXPECT_EQ(res[web::http::field::content_type], c.type) << c.target;
    EXPECT_EQ(res[web::http::field::cache_control], "no-store");
  }
  // With no index.html in the table there is nothing to fall back on, so even the root path gives
  // an empty 404.
  const Asset without_page[] = {{"app-icon.png", "image/png", "PNG"}};
  web::Request req{web::http::verb::get, "/", 11};
  auto res = web::static_asset_handler(req, without_page);
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_TRUE(res.body().empty());
}
