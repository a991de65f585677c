// What the job flow works with: one set per process, shared by the feed, the task runner, the
// callbacks, start-up recovery and the management API.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "quireline_kit/async/blocking_pool.h"
#include "store/printer_credentials.h"
#include "store/credential_store.h"
#include "web/event_publisher.h"
#include "store/history.h"
#include "quireline_kit/pipeline.h"
#include "feed/realtime_client.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

class CallbackQueue;

struct JobServices {
  boost::asio::any_io_executor executor;
  quireline::BlockingPool* blocking = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<History> history;
  std::shared_ptr<quireline::PrintPipeline> pipeline;
  std::shared_ptr<CallbackQueue> callbacks;
  std::shared_ptr<EventPublisher> events;

  // Blocking calls, run on the blocking pool by their users.
  std::function<quireline::Result<std::string>(std::string_view)> decrypt_job_data;
  std::function<quireline::Result<CredListing>()> load_credentials;
  // The host identifier and public key must exist before the feed comes up.
  std::function<quireline::Status()> ensure_host_keys;
  std::function<std::string()> relay_endpoint;

  RealtimeTimings feed_timings;
};

// Fills the three store operations (decryption, printer IDs, host keys) from `secrets`.
void use_secret_stores(JobServices& services, const SecretStores& secrets);

}  // namespace lumaquill
