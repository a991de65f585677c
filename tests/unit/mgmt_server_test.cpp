// The management server over real loopback sockets: guard, routes, readers, stream, rotation.
//
// The stores behind the routes are small in-memory stand-ins here, so the tests exercise the
// server's own rules (statuses, masking, paging arguments, events) against known data.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness/http_client.h"
#include "harness/temp_dir.h"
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

// What the stand-in stores hold.
struct Stores {
  std::mutex mutex;
  std::vector<json> history;                 // guarded by mutex
  std::vector<web::CredentialEntry> creds;   // guarded by mutex
  int next_handle = 0;                       // guarded by mutex
  std::atomic<int> summary_builds{0};
};

web::ApiBackends stand_in_backends(std::shared_ptr<Stores> s) {
  web::ApiBackends b;
  b.query_history = [s](web::HistoryQuery q) -> asio::awaitable<quireline::Result<web::HistoryPage>> {
    std::lock_guard lock(s->mutex);
    web::HistoryPage page;
    std::vector<json> matching;
    for (const auto& r : s->history) {
      if (q.print_result && r["printResult"] != *q.print_result) continue;
      matching.push_back(r);
    }
    page.total = matching.size();
    for (std::uint64_t i = q.offset; i < matching.size() && i < q.offset + q.limit; ++i) page.records.push_back(matching[i]);
    co_return page;
  };
  b.get_history_record = [s](std::string id) -> asio::awaitable<quireline::Result<std::optional<json>>> {
    std::lock_guard lock(s->mutex);
    for (const auto& r : s->history) {
      if (r["id"] == id) co_return std::optional<json>(r);
    }
    co_return std::optional<json>();
  };
  b.search_credentials = [s](std::string q) -> asio::awaitable<quireline::Result<std::vector<web::CredentialEntry>>> {
    std::lock_guard lock(s->mutex);
    std::vector<web::CredentialEntry> out;
    for (const auto& c : s->creds) {
      if (c.printer.find(q) != std::string::npos || c.label.find(q) != std::string::npos) out.push_back(c);
    }
    co_return out;
  };
  b.create_credential = [s](std::string printer, std::string label) -> asio::awaitable<quireline::Status> {
    std::lock_guard lock(s->mutex);
    auto n = std::to_string(s->next_handle++);
    s->creds.push_back({printer, "printer-id-0000000000000000000" + n, "h" + n, label, 1700000000000});
    co_return quireline::Status{};
  };
  auto owned = [s](const std::string& printer, const std::string& handle) -> web::CredentialEntry* {
    for (auto& c : s->creds) {
      if (c.handle == handle && c.printer == printer) return &c;
    }
    return nullptr;
  };
  b.relabel_credential = [s, owned](std::string printer, std::string handle, std::string label) -> asio::awaitable<quireline::Status> {
    std::lock_guard lock(s->mutex);
    auto* c = owned(printer, handle);
    if (!c) co_return quireline::Err("Credential not found");
    c->label = label;
    co_return quireline::Status{};
  };
  b.delete_credential = [s](std::string printer, std::string handle) -> asio::awaitable<quireline::Status> {
    std::lock_guard lock(s->mutex);
    auto it = std::find_if(s->creds.begin(), s->creds.end(),
                           [&](const auto& c) { return c.handle == handle && c.printer == printer; });
    if (it == s->creds.end()) co_return quireline::Err("Credential not found");
    s->creds.erase(it);
    co_return quireline::Status{};
  };
  b.find_credential = [s](std::string handle) -> asio::awaitable<quireline::Result<std::optional<web::CredentialEntry>>> {
    std::lock_guard lock(s->mutex);
    for (const auto& c : s->creds) {
      if (c.handle == handle) co_return std::optional<web::CredentialEntry>(c);
    }
    co_return std::optional<web::CredentialEntry>();
  };
  b.set_receiving = [](bool) -> asio::awaitable<void> { co_return; };
  b.host_identity = []() -> asio::awaitable<quireline::Result<web::HostIdentity>> {
    co_return web::HostIdentity{"host-identity-0123456789abcdef", "PUBLIC-KEY-TEXT"};
  };
  return b;
}

json history_record(int i) {
  return json{{"id", "rec" + std::to_string(i)}, {"keyId", nullptr}, {"encrypted", false}, {"platform", "erp"},
              {"ip", "192.168.1." + std::to_string(i)}, {"printerName", "Laser"},
              {"url", "https://files.example.com/doc" + std::to_string(i) + ".pdf"}, {"copies", 1},
              {"pageSize", nullptr}, {"duplex", nullptr}, {"color", nullptr}, {"orientation", nullptr},
              {"resolution", nullptr}, {"externalId", nullptr}, {"callbackUrl", nullptr},
              {"printResult", i % 2 ? "success" : "failed"}, {"errorCode", nullptr}, {"printError", nullptr},
              {"callbackResult", nullptr}, {"callbackError", nullptr}, {"createdAt", 1700000000000 + i}};
}

class ManagementServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    bus = EventBus::create();
    state = create_app_state(io.get_executor(), bus);
    platform::EnvProbePaths probe;
    probe.office_program_dir = dir.path() / "none";
    probe.browser_binary = dir.path() / "none";
    probe.browser_command.clear();
    env = std::make_shared<EnvironmentCheck>(pool, probe);
    EventSources sources;
    sources.host_status = []() -> asio::awaitable<quireline::Result<std::string>> {
      co_return std::string(R"({"endpoint":"https://relay.test","host_id":"abc","public_key":"k","receiving":true,"version":"0.5.4.201"})");
    };
    sources.summary = [s = stores]() -> asio::awaitable<std::string> {
      s->summary_builds++;
      co_return std::string(R"({"printQueued":0,"printPrinting":0,"printSuccess":1,"printFailed":0,"callbackPending":0,"callbackSuccess":0,"callbackFailed":0})");
    };
    sources.enumerate_printers = [this]() -> asio::awaitable<quireline::Result<std::vector<std::string>>> {
      co_return std::vector<std::string>{"Laser", "Inkjet"};
    };
    sources.credentials_by_printer = [s = stores]() -> asio::awaitable<quireline::Result<CredentialsByPrinter>> {
      std::lock_guard lock(s->mutex);
      CredentialsByPrinter out;
      for (const auto& c : s->creds) out[c.printer].push_back({c.id, c.handle, c.label, c.created_at});
      co_return out;
    };
    sources.connection_state = [this](const AppStateData&) { return connection.load(); };
    publisher = std::make_shared<Publisher>(io.get_executor(), bus, state, env, sources);

    auto bound = web::ManagementServer::bind(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(bound);
    server = *bound;
    session = SessionState::create(io.get_executor(), server->port(), kRotation);
    auto content = std::make_shared<web::ServedContent>();
    content->routes = web::build_api_routes(publisher, session, stand_in_backends(stores), {300ms});
    content->session = session;
    content->assets = assets;
    server->serve(content);
    token = session->current_token();
  }

  void TearDown() override {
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

  // The live-page window (and so the earliest rotation) is wide enough for a loaded machine to
  // send a request well inside it; the watcher looks several times within it.
  static constexpr RotationTiming kRotation{500ms, 2000};

  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  test::TempDir dir;
  quireline::BlockingPool pool{8};
  std::shared_ptr<Stores> stores = std::make_shared<Stores>();
  std::atomic<std::uint8_t> connection{0};
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<AppState> state;
  std::shared_ptr<EnvironmentCheck> env;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<web::ManagementServer> server;
  std::shared_ptr<SessionState> session;
  std::string token;
  const web::Asset assets[2] = {{"assets/app.js", "text/javascript", "js();"}, {"index.html", "text/html", "<html>page</html>"}};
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
  {
    std::lock_guard lock(stores->mutex);
    for (int i = 0; i < 45; ++i) stores->history.push_back(history_record(i));
  }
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

TEST_F(ManagementServer, CredentialRoundTripWithPrinterEvents) {
  auto stream = open_stream();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_event(*stream));  // connection and three snapshots

  EXPECT_EQ(authed(http::verb::post, "/api/credentials/Laser", R"({"label":"Platform 1"})").result_int(), 204);
  auto printers = next_event(*stream);
  ASSERT_TRUE(printers);
  EXPECT_EQ(printers->name, "printers");
  auto list = json::parse(printers->data);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Laser");
  EXPECT_EQ(list[0]["credentials"][0].dump(),
            R"({"createdAt":1700000000000,"handle":"h0","id":"printer-...00000000","label":"Platform 1"})");
  EXPECT_TRUE(list[1]["credentials"].empty());

  // A printer that is not installed takes credentials too; search sorts printers by name.
  EXPECT_EQ(authed(http::verb::post, "/api/credentials/A%20Plotter", R"({"label":"Platform 2"})").result_int(), 204);
  auto found = json::parse(authed(http::verb::get, "/api/credentials/search?q=Platform").body());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["printer"], "A Plotter");
  EXPECT_EQ(found[1].dump(), R"({"createdAt":1700000000000,"handle":"h0","id":"printer-...00000000","label":"Platform 1","printer":"Laser"})");

  EXPECT_EQ(authed(http::verb::put, "/api/credentials/Laser/h0", R"({"label":"Renamed"})").result_int(), 204);
  EXPECT_EQ(authed(http::verb::put, "/api/credentials/Inkjet/h0", R"({"label":"x"})").result_int(), 500);
  EXPECT_EQ(authed(http::verb::delete_, "/api/credentials/Inkjet/h0").result_int(), 500);
  EXPECT_EQ(json::parse(authed(http::verb::get, "/api/credentials/search?q=Renamed").body()).size(), 1u);
  EXPECT_EQ(authed(http::verb::delete_, "/api/credentials/Laser/h0").result_int(), 204);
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
  auto builds = stores->summary_builds.load();
  run(publisher->publish_summary());
  run(publisher->publish_printers());
  EXPECT_EQ(stores->summary_builds.load(), builds);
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
  {
    std::lock_guard lock(stores->mutex);
    stores->history.push_back(history_record(3));
    stores->creds.push_back({"Laser", "printer-id-full-value-0001", "h9", "P", 1});
  }
  const std::string host = R"({"kind":"host","field":"host_id"})";
  EXPECT_EQ(authed(http::verb::post, "/api/reveal", host).result_int(), 403);

  auto stream = open_stream();
  ASSERT_TRUE(next_event(*stream));
  struct Case { std::string body; unsigned status; std::string answer; };
  for (const auto& c : std::vector<Case>{
           {host, 200, R"({"value":"host-identity-0123456789abcdef"})"},
           {R"({"kind":"host","field":"public_key"})", 200, R"({"value":"PUBLIC-KEY-TEXT"})"},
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

}  // namespace
