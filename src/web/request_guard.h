// The guard in front of every API route: same-origin requests from a local page that carries
// the session token.
#pragma once

#include "web/session.h"
#include "web/http_types.h"

namespace lumaquill::web {

enum class GuardVerdict { Admitted, Forbidden, Unauthorized };

// Decides from the request head alone, so it can run before a body is read.
GuardVerdict request_guard(const Request& req, const SessionState& session);

// Every byte a tab or in 0x20..0x7E.
bool visible_ascii(std::string_view value);

// Runs the guard and then the handler. Handler answers and the 401 carry
// "Cache-Control: no-store"; the 403 carries none.
boost::asio::awaitable<Reply> guarded(const Request& req, const SessionState& session, const Handler& handler,
                                      const PathParams& params);

}  // namespace lumaquill::web
