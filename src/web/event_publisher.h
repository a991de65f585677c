// EventPublisher: the management events the job flow causes. Each publish builds its event
// from the current state; a failure to build or send one never stops a job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace lumaquill {

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual boost::asio::awaitable<void> publish_summary() = 0;
  virtual boost::asio::awaitable<void> publish_connection() = 0;
  virtual boost::asio::awaitable<void> publish_host() = 0;
  // A queue's state changed: `json` is its object as GET /api/printers/state lists it.
  virtual void publish_printer_state(std::string json) { (void)json; }
  // A record's outcome changed: `json` is {"id","outcome","outcomeReasons",...}.
  virtual void publish_job_outcome(std::string json) { (void)json; }
};

}  // namespace lumaquill
