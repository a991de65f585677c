// The management server over real loopback sockets: guard, routes, readers, stream, rotation, deadlines.
//
// The routes work on a real history and real secret stores in a temporary folder, filled with
// known data; the job flow behind them is a stand-in that only counts its calls.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/host_identity.h"
#include "harness/files.h"
#include "harness/http_client.h"
#include "harness/secret_backends.h"
#include "harness/temp_dir.h"
#include "store/device_key.h"
#include "store/printer_credentials.h"
#include "quireline_kit/async/blocking_pool.h"
#include "harness/wait.h"
#include "web/api.h"
#include "web/server.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace lumaquill;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpRequest;
using test::SseClient;

namespace {

constexpr std::uint64_t kNow = 1700000000000;

// What the job flow would do for the page; here only its calls are counted.
class QuietAgent : public web::AgentControl {
 public:
  asio::awaitable<void> reload_printer_ids() override {
    ++reloads;
    co_return;
  }
  asio::awaitable<quireline::Status> refresh_host() override { co_return quireline::Status{}; }
  asio::awaitable<void> set_receiving(bool) override { co_return; }
  asio::awaitable<quireline::Result<std::string>> printer_capabilities(std::string) override {
    co_return quireline::Err("no printers here");
  }
  asio::awaitable<quireline::Result<std::string>> printer_states() override {
    co_return std::string(R"([{"name":"Laser","state":"stopped","reasons":["media-empty"],"acceptingJobs":true,"markers":[]}])");
  }
  // "at-printer" is at the printer, "ended" is not, "broken" fails; anything else is unknown.
  asio::awaitable<CancelAnswer> cancel_job(std::string id) override {
    co_return id == "at-printer" ? CancelAnswer::Sent
           : id == "ended"       ? CancelAnswer::NotAtPrinter
           : id == "broken"      ? CancelAnswer::Failed
                                 : CancelAnswer::UnknownRecord;
  }
  asio::awaitable<quireline::Result<std::optional<std::string>>> print_test_page(std::string printer) override {
    if (printer != "Laser") co_return std::optional<std::string>();
    co_return std::optional<std::string>("test-page-record");
  }
  std::atomic<int> reloads{0};
};

// Record i: one minute older than record i - 1; odd ones succeeded, even ones failed.
HistoryRecord history_record(int i) {
  HistoryRecord r;
  r.id = "rec" + std::to_string(i);
  r.platform = "erp";
  r.ip = "192.168.1." + std::to_string(i);
  r.printer_name = "Laser";
  r.url = "https://files.example.com/doc" + std::to_string(i) + ".pdf";
  r.copies = 1.0;
  r.print_result = i % 2 ? "success" : "failed";
  r.created_at = kNow - 60000ull * i;
  return r;
}

// Opened once by the test; opening it again does nothing.
class Gate {
 public:
  void open() {
    std::call_once(opened_, [this] { promise_.set_value(); });
  }
  std::shared_future<void> opened() const { return future_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag opened_;
};

// A client that sends one request and then stops reading, with a small receive buffer so that
// the server's writes soon have nowhere to go.
class StalledReader {
 public:
  StalledReader(std::uint16_t port, const std::string& request) : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
    socket_.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket_, asio::buffer(request));
  }
  // Reads until `text` has come (the start of the answer); nothing after that is read.
  void read_until(std::string_view text) {
    std::string received;
    asio::read_until(socket_, asio::dynamic_buffer(received), text);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Larger than every socket buffer between the server and a stalled reader.
std::string_view big_asset() {
  static const std::string content(16 * 1024 * 1024, 'b');
  return content;
}

class ManagementServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    bus = EventBus::create();
    state = create_app_state(io.get_executor());
    quireline::EnvProbePaths probe;
    probe.office_program_dir = dir.path() / "none";
    probe.browser_binary = dir.path() / "none";
    probe.browser_command.clear();
    env = std::make_shared<EnvironmentCheck>(pool, probe);
    EventSources sources;
    sources.host_status = [this]() -> asio::awaitable<quireline::Result<std::string>> {
      if (hold_host_status.load()) {
        // Held on the blocking pool, as a slow or locked keyring read would be.
        host_status_held++;
        auto wait = [opened = host_release.opened()] { opened.wait(); };
        co_await quireline::run_blocking(pool, std::move(wait));
        host_status_released++;
      }
      co_return std::string(R"({"endpoint":"https://relay.test","host_id":"abc","public_key":"k","receiving":true,"version":"0.5.4.201"})");
    };
    sources.summary = [this]() -> asio::awaitable<Summary> {
      summary_builds++;
      Summary summary;
      summary.print_success = 1;
      co_return summary;
    };
    sources.enumerate_printers = [this]() -> asio::awaitable<quireline::Result<std::vector<std::string>>> {
      co_return std::vector<std::string>{"Laser", "Inkjet"};
    };
    sources.credentials_by_printer = store_event_sources(history, secrets, state, pool).credentials_by_printer;
    sources.connection_state = [this](const AppStateData&) { return connection.load(); };
    publisher = std::make_shared<Publisher>(io.get_executor(), bus, state, env, sources);

    auto bound = web::ManagementServer::bind(io.get_executor(), "127.0.0.1:0", limits);
    ASSERT_TRUE(bound);
    server = *bound;
    session = SessionState::create(io.get_executor(), server->port(), kRotation);
    auto content = std::make_shared<web::ServedContent>();
    content->routes = web::build_api_routes(publisher, session, {history, secrets, &pool, agent}, stream_timing);
    content->session = session;
    content->assets = assets;
    server->serve(content);
    token = session->current_token();
  }

  void TearDown() override {
    host_release.open();
    server->stop();
    work.reset();
    // Streams end when their client closes; wait until the server has seen them go, then stop.
    test::wait_until([&] { return session->active_streams() == 0; });
    io.stop();
    for (auto& t : threads) t.join();
  }

  test::HttpResponse call(http::verb method, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::optional<std::string> body = std::nullopt) {
    return test::http_call(server->port(), HttpRequest{method, target, std::move(headers), std::move(body)});
  }
  test::HttpResponse authed(http::verb method, const std::string& target, std::optional<std::string> body = std::nullopt,
                            std::string type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers{{"x-auth-token", token}};
    if (body && !type.empty()) headers.emplace_back("Content-Type", type);
    return call(method, target, std::move(headers), std::move(body));
  }
  std::unique_ptr<SseClient> open_stream() {
    return std::make_unique<SseClient>(server->port(), "/api/events?t=" + session->current_token());
  }
  // The next real event, past keep-alive comments.
  static std::optional<SseClient::Event> next_event(SseClient& s, std::chrono::milliseconds wait = 10s) {
    for (;;) {
      auto e = s.next(wait);
      if (!e || !e->name.empty()) return e;
    }
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  void wait_until(const std::function<bool()>& done) {
    EXPECT_TRUE(test::wait_until(done)) << "the server never got there";
  }

  // A fixture for other limits sets these in its constructor.
  web::ServerLimits limits;
  web::StreamTiming stream_timing{300ms};
  // The live-page window (and so the earliest rotation) is wide enough for a loaded machine to
  // send a request well inside it; the watcher looks several times within it.
  static constexpr RotationTiming kRotation{500ms, 2000};

  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  test::TempDir dir;
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io, 8);
  SecretStores secrets = open_secret_stores(test::fresh_test_backend(dir.path() / "Lumaquill"));
  // Its clock stands still at kNow, so the records stay younger than 72 hours.
  std::shared_ptr<History> history =
      std::make_shared<History>(dir.path() / "Lumaquill", secrets.protection, pool, [] { return kNow; });
  std::shared_ptr<QuietAgent> agent = std::make_shared<QuietAgent>();
  std::atomic<int> summary_builds{0};
  std::atomic<std::uint8_t> connection{0};
  // While set, the host snapshot waits until host_release opens.
  std::atomic<bool> hold_host_status{false};
  Gate host_release;
  std::atomic<int> host_status_held{0};
  std::atomic<int> host_status_released{0};
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<AppState> state;
  std::shared_ptr<EnvironmentCheck> env;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<web::ManagementServer> server;
  std::shared_ptr<SessionState> session;
  std::string token;
  const web::Asset assets[3] = {{"assets/app.js", "text/javascript", "js();"},
                                {"big.bin", "application/octet-stream", big_asset()},
                                {"index.html", "text/html", "<html>page</html>"}};
};

TEST_F(ManagementServer, GuardAdmitsOnlyLocalSameOriginRequestsWithTheToken) {
  struct Case {
    std::string what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const std::string t = token;
  const std::vector<Case> cases = {
      {"no token", "/api/history", {}, 401},
      {"header token", "/api/history", {{"x-auth-token", t}}, 200},
      {"wrong header token", "/api/history", {{"x-auth-token", t + "0"}}, 401},
      {"query token", "/api/history?t=" + t, {}, 200},
      {"query token after another piece", "/api/history?limit=1&t=" + t, {}, 200},
      {"first t= piece wrong, second right", "/api/history?t=bad&t=" + t, {}, 401},
      {"first t= piece wrong, header right", "/api/history?t=bad", {{"x-auth-token", t}}, 200},
      {"a piece merely containing t=", "/api/history?at=" + t, {}, 401},
      {"origin localhost with port", "/api/history", {{"x-auth-token", t}, {"Origin", "http://localhost:5173"}}, 200},
      {"origin 127.0.0.1", "/api/history", {{"x-auth-token", t}, {"Origin", "http://127.0.0.1"}}, 200},
      {"origin longer host", "/api/history", {{"x-auth-token", t}, {"Origin", "http://127.0.0.1.evil.test"}}, 403},
      {"origin https", "/api/history", {{"x-auth-token", t}, {"Origin", "https://localhost"}}, 403},
      {"origin null", "/api/history", {{"x-auth-token", t}, {"Origin", "null"}}, 403},
      {"origin upper case host", "/api/history", {{"x-auth-token", t}, {"Origin", "http://LOCALHOST"}}, 403},
      {"origin wrong and no token", "/api/history", {{"Origin", "http://evil.test"}}, 403},
      {"fetch-site same-origin", "/api/history", {{"x-auth-token", t}, {"sec-fetch-site", "same-origin"}}, 200},
      {"fetch-site none", "/api/history", {{"x-auth-token", t}, {"sec-fetch-site", "none"}}, 200},
      {"fetch-site same-site", "/api/history", {{"x-auth-token", t}, {"sec-fetch-site", "same-site"}}, 403},
      {"fetch-site cross-site with good origin", "/api/history",
       {{"x-auth-token", t}, {"sec-fetch-site", "cross-site"}, {"Origin", "http://localhost"}}, 403},
      {"fetch-site with other case", "/api/history", {{"x-auth-token", t}, {"sec-fetch-site", "Cross-Site"}}, 200},
  };
  for (const auto& c : cases) {
    auto res = call(http::verb::get, c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    // Handler answers and 401 are never cached; a 403 says nothing at all.
    bool has_cache_control = res.find(http::field::cache_control) != res.end();
    EXPECT_EQ(has_cache_control, c.status != 403) << c.what;
    if (has_cache_control) {
      EXPECT_EQ(res[http::field::cache_control], "no-store") << c.what;
    }
    if (c.status != 200) {
      EXPECT_TRUE(res.body().empty()) << c.what;
    }
  }
}

TEST_F(ManagementServer, PageMethodsAndUnknownPaths) {
  auto page = call(http::verb::get, "/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), "<html>page</html>");
  EXPECT_EQ(call(http::verb::get, "//index.html").body(), "<html>page</html>");
  EXPECT_EQ(call(http::verb::get, "/assets/app.js").body(), "js();");
  auto missing = call(http::verb::get, "/assets/gone.js");
  EXPECT_EQ(missing.result_int(), 200);
  EXPECT_EQ(missing[http::field::content_type], "text/html");
  // Unknown API paths are the page too, without the guard.
  EXPECT_EQ(call(http::verb::post, "/api/nothing-here").body(), "<html>page</html>");
  // A known path with another method.
  EXPECT_EQ(call(http::verb::get, "/api/reveal", {{"x-auth-token", token}}).result_int(), 405);
  EXPECT_EQ(call(http::verb::put, "/api/history", {{"x-auth-token", token}}).result_int(), 405);
  // HEAD of a GET route: the same head, no body.
  auto head = call(http::verb::head, "/api/history", {{"x-auth-token", token}});
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[http::field::content_length], call(http::verb::get, "/api/history", {{"x-auth-token", token}})[http::field::content_length]);
  // Several requests on one keep-alive connection.
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::address_v4::loopback(), server->port()});
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> req{http::verb::get, "/", 11};
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.body(), "<html>page</html>");
  }
}

TEST_F(ManagementServer, BodyAndQueryReadersRefuseWithPlainText) {
  struct Case {
    std::string what;
    http::verb method;
    std::string target;
    std::optional<std::string> body;
    std::string type;
    unsigned status;
    std::string begins;
  };
  const std::string big(2 * 1024 * 1024 + 1, ' ');
  const std::vector<Case> cases = {
      {"no content type", http::verb::post, "/api/host/receiving", R"({"receiving":true})", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", http::verb::post, "/api/reveal", "{}", "text/plain", 415, "Expected request with"},
      {"not JSON", http::verb::post, "/api/host/receiving", "{receiving:", "application/json", 400,
       "Failed to parse the request body as JSON"},
      {"not an object", http::verb::post, "/api/reveal", "[1]", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"receiving not a boolean", http::verb::post, "/api/host/receiving", R"({"receiving":"yes"})",
       "application/json; charset=utf-8", 422, "Failed to deserialize the JSON body into the target type"},
      {"label missing", http::verb::post, "/api/credentials/Laser", R"({"name":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"body over 2 MiB", http::verb::post, "/api/reveal", big, "application/json", 413,
       "Failed to buffer the request body"},
      {"limit not a number", http::verb::get, "/api/history?limit=ten", std::nullopt, "", 400,
       "Failed to deserialize query string"},
      {"search without q", http::verb::get, "/api/credentials/search?x=1", std::nullopt, "", 400,
       "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    auto res = authed(c.method, c.target, c.body, c.type);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.what;
    EXPECT_TRUE(res.body().starts_with(c.begins)) << c.what << ": " << res.body();
  }
  // The guard speaks before the size: a stranger's big body gets 401.
  EXPECT_EQ(call(http::verb::post, "/api/reveal", {{"Content-Type", "application/json"}}, big).result_int(), 401);
  EXPECT_EQ(authed(http::verb::post, "/api/host/receiving", R"({"receiving":false,"extra":1})").result_int(), 204);
}

TEST_F(ManagementServer, HistoryPagesAndDetailsAreMasked) {
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(run(history->insert_record(history_record(i))).ok());
  auto page = json::parse(authed(http::verb::get, "/api/history").body());
  EXPECT_EQ(page["items"].size(), 20u);
  EXPECT_EQ(page["total"], 45);
  EXPECT_EQ(page["items"][0].dump(),
            R"({"callbackError":null,"callbackResult":null,"createdAt":1700000000000,"errorCode":null,"id":"rec0",)"
            R"("ip":"192.168.***.***","platform":"erp","printError":null,"printResult":"failed"})");
  EXPECT_EQ(json::parse(authed(http::verb::get, "/api/history?limit=1000").body())["items"].size(), 45u);
  auto beyond = json::parse(authed(http::verb::get, "/api/history?offset=100&limit=5").body());
  EXPECT_TRUE(beyond["items"].empty());
  EXPECT_EQ(beyond["total"], 45);
  auto filtered = json::parse(authed(http::verb::get, "/api/history?print_result=success&limit=%2B3").body());
  EXPECT_EQ(filtered["items"].size(), 3u);
  EXPECT_EQ(filtered["total"], 22);

  auto detail = authed(http::verb::get, "/api/history/rec7");
  ASSERT_EQ(detail.result_int(), 200);
  auto d = json::parse(detail.body());
  EXPECT_EQ(d.size(), 21u);
  EXPECT_EQ(d["url"], "https://files.ex...");
  EXPECT_EQ(d["ip"], "192.168.***.***");
  EXPECT_TRUE(d["keyId"].is_null());
  EXPECT_FALSE(d.contains("resumable"));
  auto none = authed(http::verb::get, "/api/history/nope");
  EXPECT_EQ(none.result_int(), 404);
  EXPECT_TRUE(none.body().empty());
}

TEST_F(ManagementServer, OutcomeRoutesAnswerAsAgreedAndListsCarryTheOutcome) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::post, "/api/history/at-printer/cancel", 204, ""},
      {http::verb::post, "/api/history/ended/cancel", 409, ""},
      {http::verb::post, "/api/history/nope/cancel", 404, ""},
      {http::verb::post, "/api/history/broken/cancel", 500, ""},
      {http::verb::post, "/api/printers/Laser/test-page", 202, R"({"id":"test-page-record"})"},
      {http::verb::post, "/api/printers/Nowhere/test-page", 404, ""},
      {http::verb::get, "/api/printers/state", 200,
       R"([{"name":"Laser","state":"stopped","reasons":["media-empty"],"acceptingJobs":true,"markers":[]}])"},
      {http::verb::get, "/api/history/at-printer/cancel", 405, ""},
  };
  for (const auto& c : cases) {
    auto answer = authed(c.method, c.target);
    EXPECT_EQ(answer.result_int(), c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body(), c.body) << c.target;
    }
    // Guarded like every other route.
    if (c.status != 405) {
      EXPECT_EQ(call(c.method, c.target).result_int(), 401u) << c.target;
    }
  }

  HistoryRecord followed = history_record(1);
  followed.outcome = "aborted";
  followed.outcome_reasons = {"aborted-by-system"};
  followed.outcome_at = kNow + 5;
  followed.cups_job_id = 17;
  ASSERT_TRUE(run(history->insert_record(followed)).ok());
  ASSERT_TRUE(run(history->insert_record(history_record(2))).ok());
  auto page = json::parse(authed(http::verb::get, "/api/history?outcome=aborted").body());
  EXPECT_EQ(page["total"], 1);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0].dump(),
            R"({"callbackError":null,"callbackResult":null,"createdAt":1699999940000,"cupsJobId":17,"errorCode":null,)"
            R"("id":"rec1","ip":"192.168.***.***","outcome":"aborted","outcomeAt":1700000000005,)"
            R"("outcomeReasons":["aborted-by-system"],"platform":"erp","printError":null,"printResult":"success"})");
  auto detail = json::parse(authed(http::verb::get, "/api/history/rec1").body());
  EXPECT_EQ(detail["outcome"], "aborted");
  EXPECT_EQ(detail["cupsJobId"], 17);
  EXPECT_FALSE(detail.contains("pagesPrinted"));
  // A record never followed has none of the members, not nulls.
  auto plain = json::parse(authed(http::verb::get, "/api/history/rec2").body());
  EXPECT_FALSE(plain.contains("outcome"));
  EXPECT_FALSE(plain.contains("cupsJobId"));

  // The events reach an open page under their names.
  auto stream = open_stream();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(*stream));  // connection and the snapshots
  publisher->publish_printer_state(R"({"name":"Laser"})");
  publisher->publish_job_outcome(R"({"id":"rec1"})");
  auto state = next_event(*stream);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "printer-state");
  EXPECT_EQ(state->data, R"({"name":"Laser"})");
  auto outcome = next_event(*stream);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->name, "job-outcome");
  EXPECT_EQ(outcome->data, R"({"id":"rec1"})");
}

// A history that cannot be read when the agent first needs it fails every route that needs its
// records; the list shows it as empty, and the file is left as it was.
TEST_F(ManagementServer, UnreadableHistoryAnswersServerErrors) {
  const auto file = history->file_path();
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"garbage instead of sealed data", [&] { std::ofstream(file, std::ios::binary) << "not sealed at all"; }},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directories(file);
       }},
  };
  std::unique_ptr<SseClient> stream;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file);
    c.damage();
    if (!stream) {
      stream = open_stream();  // reveals need a live page; its counters are the first reading
      ASSERT_TRUE(next_event(*stream));
    }
    const bool is_folder = std::filesystem::is_directory(file);
    const std::string before = is_folder ? "" : test::read_file(file);

    auto record = authed(http::verb::get, "/api/history/rec1");
    EXPECT_EQ(record.result_int(), 500);
    EXPECT_TRUE(record.body().empty());
    EXPECT_EQ(authed(http::verb::delete_, "/api/history").result_int(), 500);
    EXPECT_EQ(authed(http::verb::post, "/api/reveal", R"({"kind":"history","id":"rec1","field":"url"})").result_int(),
              500);
    auto list = authed(http::verb::get, "/api/history");
    EXPECT_EQ(list.result_int(), 200);
    EXPECT_EQ(list.body(), R"({"items":[],"total":0})");
    if (!is_folder) {
      EXPECT_EQ(test::read_file(file), before);
    }
  }
}

TEST_F(ManagementServer, CredentialRoundTripWithPrinterEvents) {
  auto stream = open_stream();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(*stream));  // connection and three snapshots

  EXPECT_EQ(authed(http::verb::post, "/api/credentials/Laser", R"({"label":"Platform 1"})").result_int(), 204);
  EXPECT_EQ(agent->reloads.load(), 1);
  auto stored = list_entries_by_printer(secrets);
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->count("Laser"), 1u);
  const CredEntry laser = stored->at("Laser").at(0);
  const std::string shown = R"({"createdAt":)" + std::to_string(laser.created_at) + R"(,"handle":")" + laser.handle +
                            R"(","id":")" + laser.id.substr(0, 8) + "..." + laser.id.substr(56) +
                            R"(","label":"Platform 1")";
  auto printers = next_event(*stream);
  ASSERT_TRUE(printers);
  EXPECT_EQ(printers->name, "printers");
  auto list = json::parse(printers->data);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Laser");
  EXPECT_EQ(list[0]["credentials"][0].dump(), shown + "}");
  EXPECT_TRUE(list[1]["credentials"].empty());

  // A printer that is not installed takes credentials too; search sorts printers by name.
  EXPECT_EQ(authed(http::verb::post, "/api/credentials/A%20Plotter", R"({"label":"Platform 2"})").result_int(), 204);
  auto found = json::parse(authed(http::verb::get, "/api/credentials/search?q=Platform").body());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["printer"], "A Plotter");
  EXPECT_EQ(found[1].dump(), shown + R"(,"printer":"Laser"})");

  const std::string own = "/api/credentials/Laser/" + laser.handle;
  const std::string other = "/api/credentials/Inkjet/" + laser.handle;
  EXPECT_EQ(authed(http::verb::put, own, R"({"label":"Renamed"})").result_int(), 204);
  EXPECT_EQ(authed(http::verb::put, other, R"({"label":"x"})").result_int(), 500);
  EXPECT_EQ(authed(http::verb::delete_, other).result_int(), 500);
  EXPECT_EQ(agent->reloads.load(), 3) << "only the changes that happened reload the printer IDs";
  EXPECT_EQ(json::parse(authed(http::verb::get, "/api/credentials/search?q=Renamed").body()).size(), 1u);
  EXPECT_EQ(authed(http::verb::delete_, own).result_int(), 204);
  EXPECT_TRUE(json::parse(authed(http::verb::get, "/api/credentials/search?q=Renamed").body()).empty());

  // Labels are counted in characters: 200 three-byte characters pass, 201 do not.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u6253";
  EXPECT_EQ(authed(http::verb::post, "/api/credentials/Laser", json{{"label", wide}}.dump()).result_int(), 204);
  EXPECT_EQ(authed(http::verb::post, "/api/credentials/Laser", json{{"label", wide + "x"}}.dump()).result_int(), 400);
}

TEST_F(ManagementServer, StreamStartsWithConnectionThenSnapshotsThenTheBus) {
  connection = 2;
  auto stream = open_stream();
  EXPECT_EQ(stream->status(), 200u);
  EXPECT_EQ(stream->headers().at("content-type"), "text/event-stream");
  EXPECT_EQ(stream->headers().at("cache-control"), "no-store");
  auto first = next_event(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "connection");
  EXPECT_EQ(first->data, "2");
  std::set<std::string> snapshots;
  for (int i = 0; i < 3; ++i) {
    auto e = next_event(*stream);
    ASSERT_TRUE(e);
    snapshots.insert(e->name);
    if (e->name == "env") {
      EXPECT_EQ(e->data, R"({"webview2":false,"office":{"word":false,"excel":false,"powerpoint":false}})");
    }
  }
  EXPECT_EQ(snapshots, (std::set<std::string>{"host", "env", "summary"}));

  run(publisher->publish_summary());
  auto summary = next_event(*stream);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->name, "summary");
  publisher->publish_shutdown();
  auto shutdown = next_event(*stream);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->name, "shutdown");
  EXPECT_EQ(shutdown->data, "1");
  // Silence brings a keep-alive comment.
  auto comment = stream->next(10s);
  ASSERT_TRUE(comment);
  EXPECT_TRUE(comment->name.empty());
}

TEST_F(ManagementServer, PublishingSkipsWorkWithoutPagesExceptConnection) {
  auto builds = summary_builds.load();
  run(publisher->publish_summary());
  run(publisher->publish_printers());
  EXPECT_EQ(summary_builds.load(), builds);
  EXPECT_EQ(publisher->enumerations(), 0u);
  // An environment refresh still runs and stores the check.
  EXPECT_EQ(authed(http::verb::post, "/api/env/refresh").result_int(), 204);
  EXPECT_TRUE(env->stored());

  auto receiver = bus->subscribe(io.get_executor());
  connection = 1;
  run(publisher->publish_connection());
  run(publisher->publish_connection());  // unchanged: nothing
  connection = 2;
  run(publisher->publish_connection());
  EXPECT_EQ(run(receiver->recv())->data(), "1");
  EXPECT_EQ(run(receiver->recv())->data(), "2");

  // With a page open, two refreshes in quick succession enumerate once.
  auto stream = open_stream();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(*stream));
  EXPECT_EQ(authed(http::verb::post, "/api/printers/refresh").result_int(), 204);
  EXPECT_EQ(authed(http::verb::post, "/api/printers/refresh").result_int(), 204);
  EXPECT_EQ(next_event(*stream)->name, "printers");
  EXPECT_EQ(next_event(*stream)->name, "printers");
  EXPECT_EQ(publisher->enumerations(), 1u);
}

TEST_F(ManagementServer, RevealOnlyWhileAPageIsLive) {
  ASSERT_TRUE(run(history->insert_record(history_record(3))).ok());
  ASSERT_TRUE(write_entry(secrets, {"Laser", "printer-id-full-value-0001", "h9", "P", 1}).ok());
  auto keys = get_host_keys(secrets);
  ASSERT_TRUE(keys.ok()) << keys.error();
  const std::string host = R"({"kind":"host","field":"host_id"})";
  EXPECT_EQ(authed(http::verb::post, "/api/reveal", host).result_int(), 403);

  auto stream = open_stream();
  ASSERT_TRUE(next_event(*stream));
  struct Case { std::string body; unsigned status; std::string answer; };
  for (const auto& c : std::vector<Case>{
           {host, 200, json{{"value", keys->host_id}}.dump()},
           {R"({"kind":"host","field":"public_key"})", 200, json{{"value", keys->public_key}}.dump()},
           {R"({"kind":"host","field":"other"})", 500, ""},
           {R"({"kind":"credential","printer":"Laser","handle":"h9"})", 200, R"({"value":"printer-id-full-value-0001"})"},
           {R"({"kind":"credential","printer":"Inkjet","handle":"h9"})", 500, ""},
           {R"({"kind":"credential","printer":"Laser"})", 500, ""},
           {R"({"kind":"history","id":"rec3","field":"url"})", 200, R"({"value":"https://files.example.com/doc3.pdf"})"},
           {R"({"kind":"history","id":"rec3","field":"keyId"})", 200, R"({"value":null})"},
           {R"({"kind":"history","id":"rec3","field":"printerName"})", 500, ""},
           {R"({"kind":"history","id":"nope","field":"ip"})", 500, ""},
           {R"({"kind":7,"field":"host_id"})", 500, ""},
       }) {
    auto res = authed(http::verb::post, "/api/reveal", c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    EXPECT_EQ(res.body(), c.answer) << c.body;
  }
  // Just after the page went away a reveal still passes; later it does not (asked with the
  // token of the moment, which the session replaces soon after the window closes).
  stream.reset();
  wait_until([&] { return session->active_streams() == 0; });
  EXPECT_EQ(authed(http::verb::post, "/api/reveal", host).result_int(), 200);
  auto reveal_now = [&] {
    token = session->current_token();
    return authed(http::verb::post, "/api/reveal", host).result_int();
  };
  EXPECT_TRUE(test::wait_until([&] { return reveal_now() == 403; })) << "the reveal window never closed";
}

TEST_F(ManagementServer, TokenRotatesOnlyAfterTheLastStreamIsGone) {
  const auto old_token = token;
  auto page = [&] { return authed(http::verb::get, "/api/history").result_int(); };

  // A second session with the same timing whose one page closes now: once it has replaced its
  // token, this session would have replaced its own too, had its watcher rotated on the events
  // so far.
  auto rotation_time_passes = [&] {
    auto witness = SessionState::create(io.get_executor(), 0, kRotation);
    const auto witness_token = witness->current_token();
    witness->stream_opened();
    witness->stream_closed();
    EXPECT_TRUE(test::wait_until([&] { return witness->current_token() != witness_token; }))
        << "the witness session kept its token";
  };

  // Two pages; one closes: no rotation while the other stays.
  auto a = open_stream();
  auto b = open_stream();
  ASSERT_TRUE(next_event(*a));
  ASSERT_TRUE(next_event(*b));
  a.reset();
  wait_until([&] { return session->active_streams() == 1; });
  rotation_time_passes();
  EXPECT_EQ(session->current_token(), old_token);

  // The last one closes and a reload comes back within the quiet time: the token stays.
  b.reset();
  wait_until([&] { return session->active_streams() == 0; });
  auto reload = open_stream();
  ASSERT_TRUE(next_event(*reload));
  rotation_time_passes();
  EXPECT_EQ(session->current_token(), old_token);
  EXPECT_EQ(page(), 200);

  // Gone for good: at the watcher's first look after the quiet time the old address stops working.
  reload.reset();
  wait_until([&] { return session->active_streams() == 0; });
  wait_until([&] { return session->current_token() != old_token; });
  EXPECT_NE(session->current_token(), old_token);
  EXPECT_EQ(page(), 401);
  EXPECT_TRUE(test::wait_until([&] { return !session->rotation_pending(); })) << "the watcher did not end";
  EXPECT_EQ(page_url(*session), "http://127.0.0.1:" + std::to_string(server->port()) + "/#" + session->current_token());
}

TEST_F(ManagementServer, AStreamClosedWhileASnapshotIsBuiltLeavesTheAgentServing) {
  hold_host_status = true;
  auto stream = open_stream();
  ASSERT_TRUE(next_event(*stream));  // connection
  wait_until([&] { return host_status_held.load() == 1; });
  ASSERT_EQ(host_status_held.load(), 1);

  stream.reset();
  wait_until([&] { return session->active_streams() == 0; });
  ASSERT_EQ(session->active_streams(), 0u);
  // The snapshot finishes after its stream is gone, and hands its item to nobody.
  host_release.open();
  wait_until([&] { return host_status_released.load() == 1; });
  ASSERT_EQ(host_status_released.load(), 1);

  auto next = open_stream();
  std::set<std::string> names;
  for (int i = 0; i < 4; ++i) {
    auto e = next_event(*next);
    ASSERT_TRUE(e);
    names.insert(e->name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "env", "summary"}));
  EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
}

// Deadlines short enough for a test to wait them out.
class ManagementServerDeadlines : public ManagementServer {
 protected:
  ManagementServerDeadlines() {
    limits.write_timeout = 500ms;
    limits.drain_timeout = 500ms;
    stream_timing.write_timeout = 500ms;
  }
  // How long until `done`. Dropped by these 500 ms deadlines means well under the 30 s ones
  // that would otherwise end the connection; the bound leaves room for a loaded machine and
  // the sanitizers.
  static constexpr auto kShortDeadlineBound = std::chrono::seconds(10);
  std::chrono::milliseconds time_until(const std::function<bool()>& done) {
    auto start = std::chrono::steady_clock::now();
    wait_until(done);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

TEST_F(ManagementServerDeadlines, AClientThatStopsReadingAnAnswerIsDropped) {
  StalledReader reader(server->port(), "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  reader.read_until("\r\n\r\n");
  EXPECT_EQ(server->open_connections(), 1u);
  EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
  auto waited = time_until([&] { return server->open_connections() == 0; });
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_LT(waited, kShortDeadlineBound);
}

TEST_F(ManagementServerDeadlines, APageThatStopsReadingItsStreamIsDropped) {
  StalledReader page(server->port(), "GET /api/events?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  page.read_until("\r\n\r\n");
  EXPECT_EQ(session->active_streams(), 1u);
  // Events keep coming until the page's window and the server's buffer are full.
  const std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
  const auto start = std::chrono::steady_clock::now();
  for (int sent = 0; session->active_streams() != 0 && std::chrono::steady_clock::now() - start < 3s; ++sent) {
    bus->send(BusEvent::summary(payload));
    if (sent == 200) {
      EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(session->active_streams(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  wait_until([&] { return server->open_connections() == 0; });
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
}

TEST_F(ManagementServerDeadlines, ATrickledRefusedBodyIsCutOffAtTheDrainDeadline) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect({asio::ip::address_v4::loopback(), server->port()});
  const std::string head = "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nx-auth-token: " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> refusal;
  http::read(socket, buffer, refusal);
  EXPECT_EQ(refusal.result_int(), 413);

  // A byte now and then, far faster than any per-read limit, until the server hangs up.
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto waited = time_until([&] {
    boost::system::error_code ec;
    const char byte = ' ';
    socket.send(asio::buffer(&byte, 1), 0, ec);
    if (server->open_connections() == 0) return true;
    std::this_thread::sleep_for(10ms);
    return false;
  });
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_LT(waited, kShortDeadlineBound);
}

// A keep-alive due at the moment an event arrives must not cost the event.
class ManagementServerTinyKeepAlive : public ManagementServer {
 protected:
  ManagementServerTinyKeepAlive() { stream_timing.keep_alive = 1ms; }
};

TEST_F(ManagementServerTinyKeepAlive, EverySnapshotAndEventArrivesInOrder) {
  for (int page = 0; page < 20; ++page) {
    auto stream = open_stream();
    auto first = next_event(*stream);
    ASSERT_TRUE(first) << page;
    EXPECT_EQ(first->name, "connection");
    std::set<std::string> snapshots;
    for (int i = 0; i < 3; ++i) {
      auto e = next_event(*stream);
      ASSERT_TRUE(e) << page;
      snapshots.insert(e->name);
    }
    EXPECT_EQ(snapshots, (std::set<std::string>{"host", "env", "summary"})) << page;
  }

  auto stream = open_stream();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(*stream));
  // Batches well within the bus's capacity, so that no event is skipped for lagging.
  constexpr int kEvents = 2000;
  constexpr int kBatch = 16;
  for (int sent = 0; sent < kEvents; sent += kBatch) {
    for (int i = sent; i < sent + kBatch; ++i) bus->send(BusEvent::summary(std::to_string(i)));
    for (int i = sent; i < sent + kBatch; ++i) {
      auto e = next_event(*stream);
      ASSERT_TRUE(e) << "event " << i << " never came";
      ASSERT_EQ(e->data, std::to_string(i));
    }
  }
}

}  // namespace

namespace {

// A connection for bytes no ordinary client sends: heads in pieces, garbage, bodies that never
// come. Reads wait for the server with poll(), up to the test's event limit.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  // False once the server has hung up.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // Waits up to `limit` for bytes (or the end) from the server and takes what came; false when
  // nothing came.
  bool receive(std::chrono::milliseconds limit) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[4096];
    auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
    } else {
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes the connection; nullopt when it is still open at the limit.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = test::kEventLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !receive(left)) return std::nullopt;
    }
    return received_;
  }
  // The head of the next answer (through its blank line), as soon as it has come.
  std::optional<std::string> read_head(std::chrono::milliseconds limit = test::kEventLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (closed_ || left <= 0ms || !receive(left)) return std::nullopt;
    }
    return received_.substr(0, received_.find("\r\n\r\n") + 4);
  }
  void forget_received() { received_.clear(); }
  void finish_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace

// Clients that hold a connection without finishing a request, with limits a test can outwait.
class ManagementServerUnderAbuse : public ManagementServer {
 protected:
  ManagementServerUnderAbuse() {
    limits.head_timeout = 300ms;
    limits.idle_timeout = 300ms;
    limits.drain_timeout = 20s;
    limits.drain_limit = 64 * 1024;
  }
};

TEST_F(ManagementServerUnderAbuse, AHeadNotCompleteInTimeIsAnsweredWith408AndTheConnectionEnds) {
  struct Case {
    std::string what;
    bool kept_alive;       // one request answered before
    std::string sent;      // sent at once
    bool trickle;          // then a header byte every 20 ms, until the server hangs up
    std::string answered;  // the status line of the last answer; empty: closed without one
  };
  const std::vector<Case> cases = {
      {"a new connection that sends nothing", false, "", false, "HTTP/1.1 408 Request Timeout"},
      {"half a head", false, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, "HTTP/1.1 408 Request Timeout"},
      {"a head trickled byte by byte", false, "GET / HTTP/1.1\r\nX-Slow: ", true, "HTTP/1.1 408 Request Timeout"},
      {"kept alive, then silent", true, "", false, ""},
      {"kept alive, then half a head", true, "GET /api/history HTTP/1.1\r\n", false, "HTTP/1.1 408 Request Timeout"},
      {"kept alive, then a trickled head", true, "GET / HTTP/1.1\r\nX-Slow: ", true, "HTTP/1.1 408 Request Timeout"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    if (c.kept_alive) {
      // A HEAD answer is all head, so the connection is idle once it has come.
      ASSERT_TRUE(conn.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      auto head = conn.read_head();
      ASSERT_TRUE(head) << c.what;
      ASSERT_EQ(status_line(*head), "HTTP/1.1 200 OK") << c.what;
      conn.forget_received();
    }
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.send(c.sent)) << c.what;
    }
    if (c.trickle) {
      // Far faster than the head time: each byte alone would keep a per-read time-out happy.
      while (conn.send("a") && !conn.receive(20ms)) {
      }
    }
    // The answer, if one comes; then the client stops sending, which ends the server's drain.
    conn.read_head();
    conn.finish_sending();
    auto answer = conn.read_to_end();
    ASSERT_TRUE(answer) << c.what << ": the server kept the connection";
    EXPECT_EQ(answer->empty() ? "" : status_line(*answer), c.answered) << c.what << "\n" << *answer;
  }
  wait_until([&] { return server->open_connections() == 0; });
}

TEST_F(ManagementServerUnderAbuse, ABodyIsReadOnlyForARequestTheGuardAdmits) {
  // Each head announces a body that never comes: only a request that reads no body can be
  // answered, and then the connection ends, the body unread.
  struct Case {
    std::string what;
    std::string head;
    std::string answered;
  };
  const std::string t = token;
  const std::string body = "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  const std::vector<Case> cases = {
      {"no token", "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, "HTTP/1.1 401 Unauthorized"},
      {"wrong token", "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nx-auth-token: 0\r\n" + body,
       "HTTP/1.1 401 Unauthorized"},
      {"foreign host, no token", "POST /api/credentials/Laser HTTP/1.1\r\nHost: evil.test\r\n" + body,
       "HTTP/1.1 401 Unauthorized"},
      {"foreign origin with the token",
       "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\nx-auth-token: " + t + "\r\n" + body,
       "HTTP/1.1 403 Forbidden"},
      {"chunked, no token", "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"the page's path", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body, "HTTP/1.1 200 OK"},
      {"a method the path does not have", "PUT /api/history HTTP/1.1\r\nHost: 127.0.0.1\r\nx-auth-token: " + t +
       "\r\n" + body, "HTTP/1.1 405 Method Not Allowed"},
      {"too large for the limit", "POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nx-auth-token: " + t +
       "\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(c.head));
    auto head = conn.read_head();
    ASSERT_TRUE(head) << c.what << ": no answer without the body";
    EXPECT_EQ(status_line(*head), c.answered) << c.what;
    EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos) << c.what << "\n" << *head;
    // The client gives up its body: the server's drain sees the end and hangs up.
    conn.finish_sending();
    EXPECT_TRUE(conn.read_to_end()) << c.what << ": the server kept the connection";
  }
  wait_until([&] { return server->open_connections() == 0; });
}

TEST_F(ManagementServerUnderAbuse, AnUnreadBodyIsThrownAwayOnlyUpToTheDrainLimit) {
  // The drain would wait 20 s for this client; its bytes end it first.
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.send("POST /api/reveal HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1000000000\r\n\r\n"));
  auto head = conn.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(status_line(*head), "HTTP/1.1 401 Unauthorized");
  // As fast as the socket takes it, until the server has hung up (or far beyond every buffer).
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < 512u * 1024 * 1024 && conn.send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, 512u * 1024 * 1024) << "the server kept reading the body";
  wait_until([&] { return server->open_connections() == 0; });
}

TEST_F(ManagementServerUnderAbuse, MalformedHeadsAreAnsweredAndTheConnectionEnds) {
  struct Case {
    std::string what;
    std::string sent;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01\x02 hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a header without a colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths that differ", "POST /api/reveal HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send(c.sent)) << c.what;
    conn.finish_sending();
    auto answer = conn.read_to_end();
    ASSERT_TRUE(answer) << c.what << ": the server kept the connection";
    EXPECT_EQ(status_line(*answer), c.answered) << c.what;
  }
  // The server serves on.
  EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
}

// Room for four connections; heads may take as long as the test needs.
class ManagementServerFourSlots : public ManagementServer {
 protected:
  ManagementServerFourSlots() {
    limits.max_connections = 4;
    limits.head_timeout = 60s;
    limits.idle_timeout = 60s;
  }
};

TEST_F(ManagementServerFourSlots, AtTheLimitTheLongestWaitingConnectionGivesWayAndBusyOnesAreKept) {
  // In the order they began to wait: a connection that never sent anything, one kept alive after
  // an answer, one with half a head. The fourth slot is a page's event stream.
  RawConnection silent(server->port());
  wait_until([&] { return server->open_connections() == 1; });
  RawConnection kept(server->port());
  ASSERT_TRUE(kept.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(kept.read_head());
  kept.forget_received();
  RawConnection halfway(server->port());
  ASSERT_TRUE(halfway.send("GET / HTTP/1.1\r\n"));
  wait_until([&] { return server->open_connections() == 3; });
  auto stream = open_stream();
  ASSERT_TRUE(next_event(*stream));
  ASSERT_EQ(server->open_connections(), 4u);

  // Each page request takes the slot of the longest-waiting connection, which just ends; a
  // newcomer that fills the slot again has waited less than the rest and stays.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  RawConnection* in_turn[] = {&silent, &kept, &halfway};
  for (auto* gives_way : in_turn) {
    EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
    auto rest = gives_way->read_to_end();
    ASSERT_TRUE(rest) << "the longest-waiting connection was kept";
    EXPECT_EQ(*rest, "");
    // The page closed its connection; once the server has seen it go, a newcomer takes the slot.
    wait_until([&] { return server->open_connections() == 3; });
    newcomers.push_back(std::make_unique<RawConnection>(server->port()));
    wait_until([&] { return server->open_connections() == 4; });
  }
  // The newcomers give way next, oldest first.
  EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
  auto rest = newcomers.front()->read_to_end();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  wait_until([&] { return server->open_connections() == 3; });
  newcomers.erase(newcomers.begin());
  // The stream was never a candidate.
  bus->send(BusEvent::summary("\"still here\""));
  for (;;) {
    auto e = next_event(*stream);  // the opening snapshots may come first
    ASSERT_TRUE(e) << "the stream ended";
    if (e->data == "\"still here\"") break;
  }

  // Four busy streams (the newcomers give way to them): nothing to take, a new connection is refused.
  std::vector<std::unique_ptr<SseClient>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(open_stream());
    ASSERT_TRUE(next_event(*more.back()));
  }
  RawConnection refused(server->port());
  auto busy = refused.read_to_end();
  ASSERT_TRUE(busy);
  EXPECT_EQ(status_line(*busy), "HTTP/1.1 503 Service Unavailable");
  // One page goes away: its slot serves again.
  more.back()->close();
  more.pop_back();
  wait_until([&] { return server->open_connections() == 3; });
  EXPECT_EQ(authed(http::verb::get, "/api/history").result_int(), 200);
}
