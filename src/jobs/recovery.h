// Start-up recovery: takes up, once per start, the work an earlier run left unfinished.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/job_services.h"
#include "store/history.h"

namespace lumaquill {

// The copy count a resumed job prints with: the stored value clamped to 0..65535 and
// truncated; 0 or absent is 1.
std::uint16_t resumed_copies(const std::optional<double>& stored);

// The records an earlier run left unfinished, newest first. Read before this process can
// receive a job, so that none of its own jobs is among them: those belong to the message loop
// alone. Nothing but recovery changes these records afterwards, so they are taken up as read.
struct LeftUnfinished {
  std::vector<HistoryRecord> records;
};

// Accepted records whose print status is not final, and finished ones still owed a callback.
boost::asio::awaitable<LeftUnfinished> find_left_unfinished(std::shared_ptr<History> history);

// Refreshes the printer list, then takes up the records of `earlier`, newest first: prints again a
// job whose status is not final and that never reached the spooler, finishes as a success (with
// its callback, and following its job) one the spooler had taken (it has a spooler job id: the
// earlier run was killed before it wrote "success"), and queues the callback still owed by a
// finished one. Does not wait for the work it starts; returns the ids of the records it took up,
// in that order.
boost::asio::awaitable<std::vector<std::string>> resume_pending(std::shared_ptr<JobServices> services,
                                                                LeftUnfinished earlier);

}  // namespace lumaquill
