/*
 * Runs the whole job flow inside the test process and gives tests a blocking way to drive and
 * watch it. The constructor starts the io threads, opens the secret stores, sets up the document
 * routes and builds the services; tests then bind a printer, connect the feed and poll the history
 * or the callbacks. Calls into the flow go through run(), which waits on a future that the io
 * threads must complete. It therefore has to be called from outside those threads, and while they
 * still run.
 */
#include "harness/job_flow_rig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/callback_queue.h"
#include "store/printer_credentials.h"
#include "feed/feed.h"
#include "store/history_json.h"
#include "store/protected_file_store.h"
#include "harness/files.h"
#include "harness/sample_pdf.h"
#include "harness/secret_backends.h"
#include "harness/http_client.h"
#include "harness/wait.h"

namespace lumaquill::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

JobFlowRig::JobFlowRig(int pages, CallbackTimings callbacks, HistoryStorage history_storage) {
  // The work guard member already exists here, so run() does not return while the context is idle.
  // The threads must be up before the first run() call below, which would otherwise wait forever.
  threads_.emplace_back([this] { io.run(); });
  threads_.emplace_back([this] { io.run(); });
  stores = open_secret_stores(fresh_test_backend(dir.path() / "Lumaquill"));
  auto pdf = write_sample_pdf(dir.path() / "doc.pdf", pages);
  documents.route("/doc.pdf", ok_route("application/pdf", read_file(pdf)));
  documents.route("/callback", status_route(200, "OK"));

  // The agent's own flow, on the test relay with quicker reconnection and callbacks.
  JobFlowOptions options;
  options.relay_endpoint = relay.endpoint();
  options.feed_timings = {500ms, 2000ms, 100ms};
  options.callback_timings = callbacks;
  options.follow_timings = kQuickFollow;
  // The lambda holds its own shared_ptr to the events, so the flag it reads lives as long as the
  // options do.
  options.printers_watched = [events = events] { return events->printers_watched.load(); };
  // A test's storage wraps only what the history seals with; the job secrets below still come
  // straight from the stores.
  auto sealing = history_storage ? history_storage(stores.protection) : stores.protection;
  auto history = std::make_shared<History>(dir.path() / "Lumaquill", sealing, pool);
  services = make_job_services(io.get_executor(), pool, create_app_state(io.get_executor()),
                               {history, job_secrets(stores)}, make_spooler_pipeline(io.get_executor(), pool), events,
                               std::move(options));
  // Start-up fills the pipeline's printer list; so does the rig.
  bool listed = run([](std::shared_ptr<quireline::PrintPipeline> p) -> asio::awaitable<bool> {
    auto names = co_await p->refreshPrinters();
    co_return names.ok();
  }(services->pipeline));
  EXPECT_TRUE(listed) << "the spooler's printers could not be listed";
}

JobFlowRig::~JobFlowRig() {
  // Stopping the feed needs the io threads, so it comes before the guard is released and the
  // context stopped. Joining comes last, because the threads use members that are destroyed after
  // this body.
  run(stop_feed(services));
  work_.reset();
  io.stop();
  for (auto& t : threads_) t.join();
}

std::string JobFlowRig::bind_printer(const std::string& queue, const std::string& label) {
  auto entry = create_entry(stores, queue, label);
  EXPECT_TRUE(entry.ok()) << entry.error();
  // The new entry is only in the store so far; the running services learn of it by this reload.
  run(reload_printer_ids(services));
  return entry.ok() ? entry->id : "";
}

bool JobFlowRig::connect_feed(const std::string& printer_id) {
  auto refreshed = run(refresh_host(services));
  EXPECT_TRUE(refreshed.ok()) << refreshed.error();
  return wait_until([&] {
    // The newest connection is the last ID. Both ends have to agree: the relay holds the
    // subscription and the agent's own state says connected.
    auto ids = relay.client_ids();
    return !ids.empty() && relay.subscriptions_of(ids.back()).count(printer_id) == 1 && connected();
  });
}

bool JobFlowRig::connected() {
  return run([](std::shared_ptr<JobServices> s) -> asio::awaitable<bool> {
    auto state = co_await s->state->lock();
    co_return connection_state(*state) == 1;
  }(services));
}

std::vector<HistoryRecord> JobFlowRig::records() { return run(services->history->list_records()); }

std::optional<HistoryEntries> JobFlowRig::records_on_disk() const {
  // A separate store reads the file past the History object and past any storage a test put in
  // front. A failed load or parse gives nullopt, while a load without a value counts as an empty
  // history.
  ProtectedFileStore file(dir.path() / "Lumaquill", stores.protection);
  auto plain = file.load(History::kFileName);
  if (!plain) return std::nullopt;
  if (!plain->has_value()) return HistoryEntries{};
  auto parsed = parse_history_json(std::string_view(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<HistoryRecord> JobFlowRig::wait_for_record(const std::function<bool(const HistoryRecord&)>& done,
                                                         std::chrono::milliseconds limit) {
  // Filled from inside the polling lambda, which fetches the records anew each time. It stays
  // empty when the limit passes first.
  std::optional<HistoryRecord> found;
  wait_until(
      [&] {
        for (auto& r : records()) {
          if (done(r)) {
            found = r;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::vector<ReceivedRequest> JobFlowRig::callbacks_received() const {
  std::vector<ReceivedRequest> out;
  for (auto& r : documents.requests()) {
    if (r.target == "/callback") out.push_back(r);
  }
  return out;
}

std::string JobFlowRig::job_body(const std::string& url, const std::string& extra) const {
  // The text is joined without escaping, so `url` must hold no quotes, and a non-empty `extra`
  // must bring its own leading comma, as in ,"x":1.
  return R"({"url":")" + url + R"(","copies":2,"duplex":"Two-sided long edge","color":"Grayscale","pageSize":"A4",)" +
         R"("id":"ext-1","callbackUrl":")" + documents.url("/callback") + "\"" + extra + "}";
}

std::string JobFlowRig::wrap(const std::string& body) {
  // The body goes in as a JSON string, not as an object, so dump() escapes its quotes.
  nlohmann::json wrapper = {{"data", body}, {"ip", "203.0.113.7"}};
  return wrapper.dump();
}

}  // namespace lumaquill::test
