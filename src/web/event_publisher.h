// EventPublisher: the management events the job flow causes. Each publish builds its event
// from the current state; a failure to build or send one never stops a job.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace lumaquill {

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual boost::asio::awaitable<void> publish_summary() = 0;
  virtual boost::asio::awaitable<void> publish_connection() = 0;
  virtual boost::asio::awaitable<void> publish_host() = 0;
};

}  // namespace lumaquill
