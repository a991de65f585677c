// The management API: thin JSON handlers over the stores, each followed by the event that
// lets open pages redraw.
#pragma once

#include <memory>

#include "quireline_kit/async/blocking_pool.h"
#include "store/credential_store.h"
#include "store/history.h"
#include "web/agent_control.h"
#include "web/event_stream.h"
#include "web/publish.h"
#include "web/router.h"
#include "web/session.h"

namespace lumaquill::web {

// What the routes work on.
struct ApiStores {
  std::shared_ptr<History> history;
  SecretStores secrets;                     // printer IDs, host identity, device key
  quireline::BlockingPool* pool = nullptr;  // runs the secret stores' blocking calls
  std::shared_ptr<AgentControl> agent;      // the job flow; without it its routes are not served
};

// Every route, each behind the request guard.
Router build_api_routes(std::shared_ptr<Publisher> publisher, std::shared_ptr<SessionState> session,
                        ApiStores stores, StreamTiming stream_timing = {});

}  // namespace lumaquill::web
