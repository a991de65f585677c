// The management server's request path without a socket: the bytes are read as one HTTP
// request by the server's parser with the server's limits, then answered in-process by the
// router, the guard (Origin, Sec-Fetch-Site, token), the query and JSON readers and the API
// handlers, over stores held in memory and a small history on disk.
//
// "@TOKEN@" in the input stands for the session token, so that inputs can pass the guard. The
// state the handlers change (printer IDs, history) is put back before every input. The key
// rotation route is left out: it only makes a new key (a second per call), reading nothing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/host_identity.h"
#include "fuzz_support.h"
#include "memory_stores.h"
#include "store/history.h"
#include "web/api.h"
#include "web/event_bus.h"
#include "web/publish.h"
#include "web/server.h"
#include "web/session.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace lumaquill;
using lumaquill::fuzz::require;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000;

class FixedAgent final : public web::AgentControl {
 public:
  asio::awaitable<void> reload_printer_ids() override { co_return; }
  asio::awaitable<quireline::Status> refresh_host() override { co_return quireline::Status{}; }
  asio::awaitable<void> set_receiving(bool) override { co_return; }
  asio::awaitable<quireline::Result<std::string>> printer_capabilities(std::string name) override {
    if (name == "Laser") co_return std::string(R"({"pageSize":["A4"],"duplex":[],"color":[],"orientation":[],"resolution":[],"pageSizes":[]})");
    co_return quireline::Err("Printer not found: " + name);
  }
};

// Every kind of record the page lists; all of them retained, so clearing removes none.
std::vector<HistoryRecord> seed_records() {
  std::vector<HistoryRecord> records;
  const char* results[] = {"queued", "printing", "success", "failed"};
  for (int i = 0; i < 4; ++i) {
    HistoryRecord r;
    r.id = std::string(31, '0') + std::to_string(i);
    r.key_id = "printer-id-0123456789abcdef" + std::to_string(i);
    r.platform = "erp";
    r.ip = "192.168.1." + std::to_string(i);
    r.printer_name = "Laser";
    r.url = "https://documents.example/file" + std::to_string(i) + ".pdf?token=secret";
    r.copies = i + 1;
    r.external_id = "job-" + std::to_string(i);
    r.callback_url = "https://erp.example/callback";
    r.print_result = results[i];
    r.created_at = kNow - 1000 * static_cast<std::uint64_t>(i);
    records.push_back(std::move(r));
  }
  return records;
}

struct Setup {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner;
  quireline::BlockingPool& pool = quireline::BlockingPool::install(io, 4);
  fuzz::MemorySecrets secrets;
  fuzz::MemoryCredentials::Entries initial_credentials;
  std::filesystem::path data_dir;
  std::shared_ptr<History> history;
  std::shared_ptr<SessionState> session;
  std::shared_ptr<web::ServedContent> content;
  std::string token;

  Setup() {
    runner = std::thread([this] { io.run(); });
    data_dir = std::filesystem::temp_directory_path() /
               ("lumaquill-fuzz-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(data_dir);
    std::filesystem::create_directories(data_dir);

    auto keys = get_host_keys(secrets.stores());  // made once: the routes only read them
    require(keys.ok(), "the host keys are made");
    initial_credentials = secrets.credentials->snapshot();

    history = std::make_shared<History>(data_dir, secrets.protection, pool, [] { return kNow; });
    for (auto& record : seed_records()) {
      auto inserted = run(history->insert_record(std::move(record)));
      require(inserted.ok(), "the history is seeded");
    }

    auto bus = EventBus::create();
    auto state = create_app_state(io.get_executor());
    quireline::EnvProbePaths probe;
    probe.office_program_dir = data_dir / "none";
    probe.browser_binary = data_dir / "none";
    probe.browser_command.clear();
    auto env = std::make_shared<EnvironmentCheck>(pool, probe);
    auto publisher =
        std::make_shared<Publisher>(io.get_executor(), bus, state, env, store_event_sources(history, secrets.stores(), state, pool));

    session = SessionState::create(io.get_executor(), 8321);
    session->stream_opened();  // a live page, for ever: the token never rotates
    content = std::make_shared<web::ServedContent>();
    content->routes = web::build_api_routes(publisher, session,
                                            web::ApiStores{history, secrets.stores(), &pool, std::make_shared<FixedAgent>()});
    content->session = session;
    token = session->current_token();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

Setup& setup() {
  static Setup* instance = new Setup();  // never destroyed: the fuzzer ends with exit()
  return *instance;
}

std::string with_token(std::string_view input, const std::string& token) {
  static constexpr std::string_view kPlaceholder = "@TOKEN@";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = input.find(kPlaceholder, from);
    out.append(input.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    out.append(token);
    from = at + kPlaceholder.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  std::string bytes = with_token(std::string_view(reinterpret_cast<const char*>(data), size), s.token);

  const web::ServerLimits limits;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
  parser.eager(true);
  boost::system::error_code ec;
  std::string_view left = bytes;
  while (!left.empty() && !parser.is_done()) {
    std::size_t used = parser.put(asio::buffer(left.data(), left.size()), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    left.remove_prefix(used);
    if (used == 0) break;
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  const web::Request& request = parser.get();
  if (request.target().find("rotate-key") != std::string_view::npos) return 0;

  s.secrets.credentials->restore(s.initial_credentials);
  web::Reply reply = s.run(web::handle_request(*s.content, request));
  unsigned status = reply.response.result_int();
  require(status >= 200 && status <= 599, "every request gets an answer");
  return 0;
}
