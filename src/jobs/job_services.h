// What the job flow works with: one set per process, shared by the feed, the task runner, the
// callbacks, start-up recovery and the management API. Start-up and the test rig both build it
// with make_job_services, so the flow under test is the flow that runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "feed/realtime_client.h"
#include "jobs/after_recorded.h"
#include "jobs/callback_queue.h"
#include "jobs/outcome_follower.h"
#include "quireline_ext/platform/spooler_jobs.h"
#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/web_renderer.h"
#include "quireline_ext/utils/result.h"
#include "quireline_kit/async/blocking_pool.h"
#include "quireline_kit/pipeline.h"
#include "store/credential_store.h"
#include "store/history.h"
#include "store/printer_credentials.h"
#include "web/agent_control.h"
#include "web/event_publisher.h"

namespace lumaquill {

// The secrets the job flow needs. Every call blocks (credential store, RSA): run it on the
// blocking pool.
class JobSecrets {
 public:
  virtual ~JobSecrets() = default;
  // The plain job text of a body encrypted with the device key.
  virtual quireline::Result<std::string> decrypt_job_data(std::string_view envelope) = 0;
  // The stored printer IDs, grouped by printer.
  virtual quireline::Result<CredListing> list_printer_ids() = 0;
  // Makes the host identifier and device key when missing: both must exist before the feed
  // comes up.
  virtual quireline::Status ensure_host_keys() = 0;
};

// The job flow's secrets kept in `stores`.
std::shared_ptr<JobSecrets> job_secrets(SecretStores stores);

// Where the flow's records and secrets are kept.
struct JobStores {
  std::shared_ptr<History> history;
  std::shared_ptr<JobSecrets> secrets;
};

struct JobFlowOptions {
  std::string relay_endpoint;  // the relay's base address
  RealtimeTimings feed_timings;
  CallbackTimings callback_timings;
  FollowTimings follow_timings;
  // Where job outcomes and queue states are read; none: the system's spooler.
  std::shared_ptr<quireline::SpoolerJobs> spooler;
  // Whether a page is open to see printer states; none: never.
  std::function<bool()> printers_watched;
};

struct JobServices {
  boost::asio::any_io_executor executor;
  quireline::BlockingPool* blocking = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<History> history;
  std::shared_ptr<JobSecrets> secrets;
  std::shared_ptr<quireline::PrintPipeline> pipeline;
  std::shared_ptr<CallbackQueue> callbacks;
  // Follows each job the spooler took until it ends, and the printers' state.
  std::shared_ptr<OutcomeFollower> follower;
  // What arrivals do once their record is on disk, in arrival order.
  std::shared_ptr<AfterRecorded> after_recorded;
  std::shared_ptr<EventPublisher> events;
  std::string relay_endpoint;
  RealtimeTimings feed_timings;
};

// The pipeline that prints on the system's spooler, looking for the helper programs (Office
// converter, web renderer) where `helper_programs` says. Web pages render with `web_pages`, or
// without one with a renderer of its own whose profile is webview2_user_data_folder(). Office
// documents convert with a LibreOffice profile in `office_profile` (none: Office conversions
// fail to start).
std::shared_ptr<quireline::PrintPipeline> make_spooler_pipeline(
    boost::asio::any_io_executor ex, quireline::BlockingPool& blocking, quireline::EnvProbePaths helper_programs = {},
    std::shared_ptr<quireline::WebPageRenderer> web_pages = nullptr, std::filesystem::path office_profile = {});

// The agent's web page renderer: the browser found where `helper_programs` says, its profile in
// webview2_user_data_folder().
std::shared_ptr<quireline::WebPageRenderer> make_web_page_renderer(const quireline::EnvProbePaths& helper_programs);

// The job flow's services, with the callback queue, the follow-up of arrivals and the outcome
// follower started; the follower takes up the jobs an earlier run left at the printer.
std::shared_ptr<JobServices> make_job_services(boost::asio::any_io_executor ex, quireline::BlockingPool& blocking,
                                               std::shared_ptr<AppState> state, JobStores stores,
                                               std::shared_ptr<quireline::PrintPipeline> pipeline,
                                               std::shared_ptr<EventPublisher> events, JobFlowOptions options);

// The page's requests to the job flow over `services`.
std::shared_ptr<web::AgentControl> agent_control(std::shared_ptr<JobServices> services);

}  // namespace lumaquill
