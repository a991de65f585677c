// The job vocabulary: what a feed message carries, the job body, and the words used for a
// job's progress (print status, callback status, error codes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaquill {

// One realtime event: the event name is the printer ID the job is addressed to.
struct FeedMessage {
  std::string event;
  std::string data;
};

// The event's data text, once read: the job body and the source address the relay reports.
struct MessageWrapper {
  std::string data;  // the job body: an encrypted envelope or a plain PrintPayload text
  std::string ip;    // empty when missing or not a string
};

// Reads the data text of an event: JSON, unwrapped once more when it is a JSON string (a
// wrapper encoded twice reads like the plain one; a third level is not unwrapped). Nothing
// when the result is not an object with a string `data` member: such a message is dropped.
std::optional<MessageWrapper> read_message_wrapper(std::string_view text);

// The job body. Every member is optional; missing and null both mean absent.
struct PrintPayload {
  std::optional<std::string> url{};
  std::optional<double> copies{};
  std::optional<std::string> id{};
  std::optional<std::string> callbackUrl{};
  std::optional<std::string> pageSize{};
  std::optional<std::string> duplex{};
  std::optional<std::string> color{};
  std::optional<std::string> orientation{};
  std::optional<std::string> resolution{};

  bool operator==(const PrintPayload&) const = default;
};

// Reads a body: a JSON object with the members above (others ignored), or an array of exactly
// nine elements in member order. Nothing when the body is invalid: not JSON, text after the
// value, a member of the wrong type, or a member given twice.
std::optional<PrintPayload> read_print_payload(std::string_view body);

// The copy count a job is printed and recorded with: 1 when absent; else raised to at least
// 1, rounded down, and capped at 65535.
std::uint16_t effective_copies(const std::optional<double>& copies);

// Print status (`printResult`).
namespace print_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kPrinting = "printing";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";
// "success" and "failed" are final: never replaced by a status that is not.
bool is_final(std::string_view status);
}  // namespace print_status

// Callback status (`callbackResult`); absent means not tried yet.
namespace callback_status {
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";
// The name the page and the history queries give a pending (absent) callback.
inline constexpr std::string_view kNone = "none";
}  // namespace callback_status

// Error codes (`errorCode`).
namespace error_code {
inline constexpr std::string_view kDecryptFailed = "decrypt_failed";
inline constexpr std::string_view kInvalidPayload = "invalid_payload";
inline constexpr std::string_view kPrinterNotFound = "printer_not_found";
inline constexpr std::string_view kMissingUrl = "missing_url";
inline constexpr std::string_view kWebView2NotInstalled = "webview2_not_installed";
// "office_not_installed:" + "word", "excel" or "powerpoint".
std::string office_not_installed(std::string_view application);
}  // namespace error_code

// The print error recorded with "missing_url".
inline constexpr std::string_view kMissingUrlMessage = "Missing required field: url";

// The print error of a test page whose run ended before the spooler had it, recorded at the
// next start: nothing is left to print the page from.
inline constexpr std::string_view kEndedBeforePrintedMessage = "The agent ended before the test page was printed";

}  // namespace lumaquill
