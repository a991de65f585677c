// SseReader: turns the bytes of a server-sent-events stream into events, by the rules of the
// HTML standard's event-stream format: LF, CRLF and CR line ends (also split across reads),
// a leading byte-order mark, comments, `event`, `data` (lines joined with LF), `id`, `retry`,
// unknown fields ignored, an event without `event:` named "message", and an event dispatched
// only by the blank line that ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaquill {

struct SseEvent {
  std::string event;  // "message" when the stream gave no name
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

class SseReader {
 public:
  // A line or an event bigger than this is a broken stream, not something to buffer for ever.
  static constexpr std::size_t kDefaultMaxEventBytes = 16 * 1024 * 1024;

  explicit SseReader(std::size_t max_event_bytes = kDefaultMaxEventBytes) : max_event_bytes_(max_event_bytes) {}

  // Consumes the next bytes of the stream and appends the events they complete to `out`.
  // Returns false (and stays failed) when an event grows past the size limit.
  bool feed(std::string_view bytes, std::vector<SseEvent>& out);

  // The reconnection time the server last asked for with `retry:`, in milliseconds.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }
  // The last event ID the stream set (kept for completeness; the relay puts its client id there).
  const std::string& last_event_id() const { return last_event_id_; }

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);

  const std::size_t max_event_bytes_;
  std::string line_;            // the line being read, without its end
  std::string event_type_;      // the `event` field of the event being read
  std::string data_;            // the `data` lines of the event being read, each followed by LF
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
  bool started_ = false;        // past the optional byte-order mark
  bool after_cr_ = false;       // the last byte was a CR: a following LF belongs to it
  bool failed_ = false;
};

}  // namespace lumaquill
