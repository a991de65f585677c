/*
 * Binds the listener first, builds the session for the port really bound, and starts serving only
 * once routes, session and assets are all in one content object.
 */
#include "web/management.h"

namespace lumaquill::web {

quireline::Result<RunningManagement> start_management_server(boost::asio::any_io_executor ex, const std::string& address,
                                                            std::shared_ptr<Publisher> publisher, ApiStores stores,
                                                            ManagementTiming timing, ServerLimits limits) {
  auto server = ManagementServer::bind(ex, address, limits);
  if (!server) return server.prefixed("");
  // With port 0 in `address` the system picks the number, so it is taken from the bound listener.
  auto session = SessionState::create(ex, (*server)->port(), timing.rotation);
  auto content = std::make_shared<ServedContent>();
  content->routes = build_api_routes(publisher, session, std::move(stores), timing.stream);
  content->session = session;
  content->assets = embedded_assets();
  (*server)->serve(content);
  return RunningManagement{*server, session};
}

}  // namespace lumaquill::web
