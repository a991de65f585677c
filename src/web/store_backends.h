// Connects the management API and the events to the agent's stores.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "quireline_kit/async/blocking_pool.h"
#include "store/credential_store.h"
#include "store/history.h"
#include "web/publish.h"
#include "web/api.h"

namespace lumaquill::web {

struct AgentStores {
  std::shared_ptr<History> history;
  SecretStores secrets;
  std::shared_ptr<AppState> state;
  quireline::BlockingPool* pool = nullptr;
};

// The routes' operations over the history, credentials, host identity and device key. Blocking
// secret-store calls run on the pool.
ApiBackends store_backends(const AgentStores& stores);

// The host status and job counters over the same stores.
void add_store_sources(EventSources& sources, const AgentStores& stores);

}  // namespace lumaquill::web
