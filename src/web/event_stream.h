// GET /api/events: the live event stream of one page. It opens with the connection state and
// snapshots of the host, environment and counters, then forwards every bus event.
#pragma once

#include <chrono>
#include <memory>

#include "web/publish.h"
#include "web/session.h"
#include "web/http_types.h"

namespace lumaquill::web {

struct StreamTiming {
  std::chrono::milliseconds keep_alive{15'000};     // a comment goes out after this long without output
  std::chrono::milliseconds write_timeout{30'000};  // a page that takes no chunk for this long is dropped
};

Handler event_stream_handler(std::shared_ptr<Publisher> publisher, std::shared_ptr<SessionState> session,
                             StreamTiming timing = {});

// One event in SSE form.
std::string sse_event(std::string_view name, std::string_view data);

}  // namespace lumaquill::web
