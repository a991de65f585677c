#include "harness/job_flow_rig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/callback_queue.h"
#include "store/printer_credentials.h"
#include "feed/feed.h"
#include "harness/files.h"
#include "harness/sample_pdf.h"
#include "harness/secret_backends.h"
#include "harness/http_client.h"
#include "harness/wait.h"
#include "quireline_kit/spooler_print_backend.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

namespace lumaquill::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

JobFlowRig::JobFlowRig(int pages, CallbackTimings callbacks) {
  threads_.emplace_back([this] { io.run(); });
  threads_.emplace_back([this] { io.run(); });
  stores = open_secret_stores(fresh_test_backend(dir.path() / "Lumaquill"));
  auto pdf = write_sample_pdf(dir.path() / "doc.pdf", pages);
  documents.route("/doc.pdf", ok_route("application/pdf", read_file(pdf)));
  documents.route("/callback", status_route(200, "OK"));

  services = std::make_shared<JobServices>();
  services->executor = io.get_executor();
  services->blocking = &pool;
  services->state = create_app_state(io.get_executor(), nullptr);
  services->history = std::make_shared<History>(dir.path() / "Lumaquill", stores.protection, pool);
  services->pipeline = std::make_shared<quireline::PrintPipeline>(
      io.get_executor(), pool,
      std::make_shared<quireline::SpoolerPrintBackend>(quireline::makeQueuePrintTicketServices()));
  services->events = events;
  services->callbacks = std::make_shared<CallbackQueue>(
      io.get_executor(), pool, quireline::HttpClient::shared(), services->history, events, callbacks);
  services->callbacks->start();
  use_secret_stores(*services, stores);
  services->relay_endpoint = [this] { return relay.endpoint(); };
  services->feed_timings = {500ms, 2000ms, 100ms};
  // Start-up fills the pipeline's printer list; so does the rig.
  bool listed = run([](std::shared_ptr<quireline::PrintPipeline> p) -> asio::awaitable<bool> {
    auto names = co_await p->refreshPrinters();
    co_return names.ok();
  }(services->pipeline));
  EXPECT_TRUE(listed) << "the spooler's printers could not be listed";
}

JobFlowRig::~JobFlowRig() {
  run(stop_feed(services));
  work_.reset();
  io.stop();
  for (auto& t : threads_) t.join();
}

std::string JobFlowRig::bind_printer(const std::string& queue, const std::string& label) {
  auto entry = create_entry(stores, queue, label);
  EXPECT_TRUE(entry.ok()) << entry.error();
  run(reload_printer_ids(services));
  return entry.ok() ? entry->id : "";
}

bool JobFlowRig::connect_feed(const std::string& printer_id) {
  auto refreshed = run(refresh_host(services));
  EXPECT_TRUE(refreshed.ok()) << refreshed.error();
  return wait_until([&] {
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

std::optional<HistoryRecord> JobFlowRig::wait_for_record(const std::function<bool(const HistoryRecord&)>& done,
                                                         std::chrono::milliseconds limit) {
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
  return R"({"url":")" + url + R"(","copies":2,"duplex":"Two-sided long edge","color":"Grayscale","pageSize":"A4",)" +
         R"("id":"ext-1","callbackUrl":")" + documents.url("/callback") + "\"" + extra + "}";
}

std::string JobFlowRig::wrap(const std::string& body) {
  nlohmann::json wrapper = {{"data", body}, {"ip", "203.0.113.7"}};
  return wrapper.dump();
}

}  // namespace lumaquill::test
