/*
 * Puts agent events into words and writes them as single lines on standard error. The builders for
 * job ends and relay changes pass their text through the address cutter; note() then frames a text
 * for the journal or a plain reader and writes it in one call. note() does no cutting itself, so a
 * caller that quotes an address has to cut it first.
 */
#include "app/diagnostics.h"

#include <cctype>
#include <mutex>

#include "platform/diagnostic_stream.h"
#include "quireline_ext/platform/environment.h"

namespace lumaquill {

namespace {

bool journal_form() {
  // Concurrent first callers wait in call_once for the one decision, so the plain bool can be read
  // afterwards without a lock.
  static std::once_flag decided;
  static bool journal = false;  // written once under `decided`
  std::call_once(decided, [] { journal = platform::stderr_is_journal(quireline::env_var("JOURNAL_STREAM")); });
  return journal;
}

// Quotes, angle brackets and backticks end an address, so cutting a quoted address leaves its
// closing quote and the words after it in place.
bool is_address_char(char c) {
  return c > ' ' && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`' && c != 0x7f;
}

}  // namespace

std::string diagnostic_line(Priority priority, std::string_view text, bool journal) {
  std::string line = journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string("lumaquill: ");
  line.reserve(line.size() + text.size() + 1);
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
  // turn into spaces.
  for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  line += '\n';
  return line;
}

void note(Priority priority, std::string_view text) {
  platform::write_stderr(diagnostic_line(priority, text, journal_form()));
}

std::string without_address_secrets(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    // Back to the start of the scheme's letters.
    std::size_t start = scheme;
    while (start > at && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                          text[start - 1] == '-' || text[start - 1] == '.')) {
      --start;
    }
    std::size_t end = scheme + 3;
    while (end < text.size() && is_address_char(text[end])) ++end;
    out.append(text.substr(at, start - at));
    std::string_view address = text.substr(start, end - start);
    std::string_view head = address.substr(0, scheme - start + 3);
    std::string_view rest = address.substr(head.size());
    // The query and fragment go, and with them any user and password before the host.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::size_t path = rest.find('/');
    std::size_t user = rest.substr(0, path).rfind('@');
    if (user != std::string_view::npos) rest.remove_prefix(user + 1);
    out.append(head);
    out.append(rest);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

std::string job_end_text(const JobEnd& job) {
  std::string text = "job " + job.record_id + " on printer " + (job.printer ? "\"" + *job.printer + "\"" : "(unknown)") +
                     ": " + job.result;
  if (job.error_code) text += ", error code " + *job.error_code;
  if (job.message && !job.message->empty()) text += ": " + *job.message;
  // Cutting the finished text covers the printer name and the message alike.
  return without_address_secrets(text);
}

std::string page_address_text(std::uint16_t port) {
  return "management page at http://127.0.0.1:" + std::to_string(port) +
         "/ (its address carries a token that is not shown here: run lumaquill again or use the tray to open it)";
}

std::string relay_connection_text(std::optional<std::uint8_t> previous, std::uint8_t now,
                                  const std::optional<std::string>& relay_endpoint) {
  const std::string relay = relay_endpoint ? without_address_secrets(*relay_endpoint) : std::string("(not known yet)");
  switch (now) {
    case 1: return "relay connected: " + relay;
    case 2:
      // An absent `previous` does not equal 1, so the first change reads as connecting, not as a
      // lost connection.
      return previous == std::uint8_t{1} ? "relay connection lost, reconnecting: " + relay
                                         : "connecting to the relay: " + relay;
    default: return "not receiving jobs: no printer IDs, or receiving is switched off";
  }
}

Priority relay_connection_priority(std::optional<std::uint8_t> previous, std::uint8_t now) {
  // Only the step from 1 to 2 is a warning; a repeated 2 or a first attempt stays a notice.
  if (now == 2 && previous == std::uint8_t{1}) return Priority::kWarning;
  return Priority::kNotice;
}

}  // namespace lumaquill
