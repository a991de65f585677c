// AgentControl: what the management page asks of the job flow and the printers. The web layer
// sees only this; start-up hands it the job flow's implementation (jobs/job_services.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "quireline_ext/utils/result.h"

namespace lumaquill::web {

class AgentControl {
 public:
  virtual ~AgentControl() = default;
  // Rebuilds the printer-ID map and the feed's subscriptions after a credential change.
  virtual boost::asio::awaitable<void> reload_printer_ids() = 0;
  // Makes sure the host keys exist and brings the feed up; nothing changes on failure.
  virtual boost::asio::awaitable<quireline::Status> refresh_host() = 0;
  virtual boost::asio::awaitable<void> set_receiving(bool receiving) = 0;
  // The printer's capabilities as the page's JSON text.
  virtual boost::asio::awaitable<quireline::Result<std::string>> printer_capabilities(std::string name) = 0;

  // The queues' state as the page's JSON array text.
  virtual boost::asio::awaitable<quireline::Result<std::string>> printer_states() {
    co_return quireline::Err("Printer states are not available");
  }

  enum class CancelAnswer { Sent, NotAtPrinter, UnknownRecord, Failed };
  // Asks the spooler to cancel the job of the history record `id`.
  virtual boost::asio::awaitable<CancelAnswer> cancel_job(std::string id) {
    (void)id;
    co_return CancelAnswer::Failed;
  }

  // Prints the test page on `printer`; the new history record's id. None when there is no such
  // printer.
  virtual boost::asio::awaitable<quireline::Result<std::optional<std::string>>> print_test_page(std::string printer) {
    (void)printer;
    co_return quireline::Err("Test pages are not available");
  }
};

}  // namespace lumaquill::web
