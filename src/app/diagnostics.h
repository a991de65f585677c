// The agent's diagnostics: one line per event on standard error. Under systemd standard error
// is the journal, and each line starts with the journal's priority ("<3>" error ... "<7>"
// debug); elsewhere (a terminal, a session's log file) lines read "lumaquill: <text>".
//
// What the lines never carry: the page's token, a printer ID, a key, or the query or fragment
// of an address (where platforms put their signatures); addresses lose any user and password.
// Thread-safe: every line is one write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaquill {

enum class Priority : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Writes one line. The form (journal or plain) is decided at the first line, from
// JOURNAL_STREAM and what standard error is then.
void note(Priority priority, std::string_view text);

// The line as written: "<N>text\n" for the journal, "lumaquill: text\n" otherwise. Control
// characters in `text` (line breaks of a quoted message, for one) become spaces, so an event is
// always one line.
std::string diagnostic_line(Priority priority, std::string_view text, bool journal);

// `text` with every http(s) address cut back to scheme, host, port and path.
std::string without_address_secrets(std::string_view text);

// The texts of the events, kept together so that what is said, and what is never said, is seen
// in one place.
struct JobEnd {
  std::string record_id;
  std::optional<std::string> printer;      // the printer's name; absent for an unknown printer ID
  std::string result;                      // "success" or "failed"
  std::optional<std::string> error_code;   // e.g. "printer_not_found"
  std::optional<std::string> message;      // the failure's text
};
std::string job_end_text(const JobEnd& job);
// "management page: http://127.0.0.1:<port>/ (...)": the address without its token.
std::string page_address_text(std::uint16_t port);
// A change of the relay connection as the page shows it: 0 not receiving, 1 connected,
// 2 connecting or reconnecting. `previous` is absent at the first change.
std::string relay_connection_text(std::optional<std::uint8_t> previous, std::uint8_t now,
                                  const std::optional<std::string>& relay_endpoint);
Priority relay_connection_priority(std::optional<std::uint8_t> previous, std::uint8_t now);

}  // namespace lumaquill
