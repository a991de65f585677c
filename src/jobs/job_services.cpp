/*
 * Builds the parts that carry a job from arrival to callback and wires them to one executor,
 * blocking pool and history. make_job_services creates and starts the callback queue, the outcome
 * follower and the worker that waits for records, in that order, each with the shared history. The
 * two local classes are adapters: one ties the secret stores to the device-key functions, the
 * other lets the web side act on the running services. The print pipeline is built separately and
 * passed in.
 */
#include "jobs/job_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/host_identity.h"
#include "jobs/test_page.h"
#include "app/settings.h"
#include "feed/feed.h"
#include "quireline_ext/ticket/printer_capabilities.h"
#include "quireline_kit/spooler_print_backend.h"
#include "store/device_key.h"

namespace lumaquill {

namespace asio = boost::asio;

namespace {

// Keeps the stores and nothing else: no key or decrypted text is held here between calls.
class StoredJobSecrets : public JobSecrets {
 public:
  explicit StoredJobSecrets(SecretStores stores) : stores_(std::move(stores)) {}

  quireline::Result<std::string> decrypt_job_data(std::string_view envelope) override {
    // The namespace is spelled out because the bare name would find this member function and not
    // the free one.
    return lumaquill::decrypt_job_data(stores_, envelope);
  }
  quireline::Result<CredListing> list_printer_ids() override { return list_entries_by_printer(stores_); }
  quireline::Status ensure_host_keys() override {
    // The keys themselves are dropped; callers learn only whether they can be had.
    auto keys = get_host_keys(stores_);
    if (!keys) return quireline::Err(keys.error());
    return {};
  }

 private:
  const SecretStores stores_;
};

// Holds the services by shared_ptr, so they live at least as long as the control does.
class JobFlowControl : public web::AgentControl {
 public:
  explicit JobFlowControl(std::shared_ptr<JobServices> services) : services_(std::move(services)) {}

  asio::awaitable<void> reload_printer_ids() override { co_await lumaquill::reload_printer_ids(services_); }
  asio::awaitable<quireline::Status> refresh_host() override { co_return co_await lumaquill::refresh_host(services_); }
  asio::awaitable<void> set_receiving(bool receiving) override {
    co_await lumaquill::set_receiving(services_, receiving);
  }
  asio::awaitable<quireline::Result<std::string>> printer_capabilities(std::string name) override {
    auto document = co_await services_->pipeline->capabilities(std::move(name));
    if (!document) co_return quireline::Err(document.error());
    co_return quireline::toJsonText(quireline::toPrinterCapabilities(**document));
  }
  asio::awaitable<quireline::Result<std::string>> printer_states() override {
    auto reading = services_->follower->queue_states();
    auto states = co_await std::move(reading);
    if (!states) co_return quireline::Err(states.error());
    co_return queue_states_json(*states);
  }
  asio::awaitable<CancelAnswer> cancel_job(std::string id) override {
    auto reading = services_->history->get_record(id);
    auto record = co_await std::move(reading);
    if (!record) co_return CancelAnswer::UnknownRecord;
    // Both are needed: a pending record without a spooler job id gives nothing to cancel, and an
    // id alone does not tell whether the job has ended.
    if (record->outcome != job_outcome::kPending || !record->cups_job_id) co_return CancelAnswer::NotAtPrinter;
    auto cancelling =
        services_->follower->cancel(static_cast<int>(*record->cups_job_id), record->cups_server.value_or(""));
    auto cancelled = co_await std::move(cancelling);
    if (cancelled) co_return CancelAnswer::Sent;
    // The job ended between the look and the request: it is no longer at the printer.
    if (cancelled.error().ends_with(" has ended")) co_return CancelAnswer::NotAtPrinter;
    // Only the wording of the error separates this from the case above: if the follower's text no
    // longer ended in " has ended", a finished job would be answered with Failed.
    co_return CancelAnswer::Failed;
  }
  asio::awaitable<quireline::Result<std::optional<std::string>>> print_test_page(std::string printer) override {
    auto printing = lumaquill::print_test_page(services_, std::move(printer));
    co_return co_await std::move(printing);
  }

 private:
  const std::shared_ptr<JobServices> services_;
};

}  // namespace

std::shared_ptr<JobSecrets> job_secrets(SecretStores stores) {
  return std::make_shared<StoredJobSecrets>(std::move(stores));
}

std::shared_ptr<quireline::WebPageRenderer> make_web_page_renderer(const quireline::EnvProbePaths& helper_programs) {
  return quireline::WebPageRenderer::create({helper_programs, webview2_user_data_folder()});
}

std::shared_ptr<quireline::PrintPipeline> make_spooler_pipeline(asio::any_io_executor ex,
                                                                quireline::BlockingPool& blocking,
                                                                quireline::EnvProbePaths helper_programs,
                                                                std::shared_ptr<quireline::WebPageRenderer> web_pages,
                                                                std::filesystem::path office_profile) {
  // A caller that already has a renderer passes it in to share it; a null one is replaced here,
  // while helper_programs is still whole.
  if (!web_pages) web_pages = make_web_page_renderer(helper_programs);
  quireline::OfficeConverterSettings office;
  // Copied and not moved, because the whole of helper_programs goes into the backend below.
  office.program_dir = helper_programs.office_program_dir;
  office.profile_dir = std::move(office_profile);
  auto backend = std::make_shared<quireline::SpoolerPrintBackend>(
      quireline::systemPrintQueues(), std::move(helper_programs), std::move(web_pages),
      quireline::OfficeConverter::create(std::move(office)));
  return std::make_shared<quireline::PrintPipeline>(std::move(ex), blocking, std::move(backend));
}

std::shared_ptr<JobServices> make_job_services(asio::any_io_executor ex, quireline::BlockingPool& blocking,
                                               std::shared_ptr<AppState> state, JobStores stores,
                                               std::shared_ptr<quireline::PrintPipeline> pipeline,
                                               std::shared_ptr<EventPublisher> events, JobFlowOptions options) {
  auto services = std::make_shared<JobServices>();
  services->executor = ex;
  // Not owned: the caller's pool must outlive the services.
  services->blocking = &blocking;
  services->state = std::move(state);
  services->history = std::move(stores.history);
  services->secrets = std::move(stores.secrets);
  services->pipeline = std::move(pipeline);
  services->events = std::move(events);
  // From here on the history and events are read from services, since the parameters they came in
  // have been moved from and are empty.
  services->callbacks = std::make_shared<CallbackQueue>(ex, blocking, quireline::HttpClient::shared(), services->history,
                                                        services->events, options.callback_timings);
  services->callbacks->start();
  services->follower = std::make_shared<OutcomeFollower>(
      ex, blocking, options.spooler ? options.spooler : quireline::systemSpoolerJobs(), services->history,
      services->events, options.follow_timings, options.printers_watched);
  services->follower->start();
  // Detached, so this function does not wait for it: the services may be handed back and take new
  // jobs before the history has been gone through.
  asio::co_spawn(ex, services->follower->resume_from_history(), asio::detached);
  services->after_recorded = std::make_shared<AfterRecorded>(ex, services->history);
  services->after_recorded->start();
  // Only stored: nothing in this function connects to the relay.
  services->relay_endpoint = std::move(options.relay_endpoint);
  services->feed_timings = options.feed_timings;
  return services;
}

std::shared_ptr<web::AgentControl> agent_control(std::shared_ptr<JobServices> services) {
  return std::make_shared<JobFlowControl>(std::move(services));
}

}  // namespace lumaquill
