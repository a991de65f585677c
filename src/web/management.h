// Brings the management server up: the listener, the session, the routes and the page.
#pragma once

#include <memory>
#include <string>

#include "web/publish.h"
#include "web/session.h"
#include "quireline_ext/utils/result.h"
#include "web/api.h"
#include "web/server.h"

namespace lumaquill::web {

struct ManagementTiming {
  RotationTiming rotation;
  StreamTiming stream;
};

struct RunningManagement {
  std::shared_ptr<ManagementServer> server;
  std::shared_ptr<SessionState> session;
};

// Binds `address`, makes the session for the bound port and starts serving. A bind failure
// is returned; the caller decides (start-up ends the process quietly).
quireline::Result<RunningManagement> start_management_server(boost::asio::any_io_executor ex, const std::string& address,
                                                            std::shared_ptr<Publisher> publisher, ApiStores stores,
                                                            ManagementTiming timing = {}, ServerLimits limits = {});

}  // namespace lumaquill::web
