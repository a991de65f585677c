/*
 * Cuts the incoming bytes into lines and gathers their fields until a blank line turns them into
 * an event. feed finds the line ends and hands each whole line to process_line, while an
 * unfinished tail waits in line_ for the next call. The event name and data are cleared at each
 * blank line; the last id and retry time outlive it. Once the size limit is passed, each later
 * feed returns false at once.
 */
#include "feed/sse_reader.h"

namespace lumaquill {

bool SseReader::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return false;
  if (!started_) {
    // Hold back until three bytes tell whether the stream starts with a byte-order mark.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    line_.append(bytes);
    if (line_.size() < kBom.size() && kBom.starts_with(line_)) return true;
    started_ = true;
    // Moved out first, because the nested call appends to line_ while it reads rest.
    std::string pending = std::move(line_);
    line_.clear();
    std::string_view rest = pending;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    return feed(rest, out);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    if (c == '\n' && after_cr_ && i == start && line_.empty()) {
      // The LF of a CRLF whose CR ended the previous line (possibly in the previous read).
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    line_.append(bytes.substr(start, i - start));
    process_line(line_, out);
    line_.clear();
    after_cr_ = (c == '\r');
    start = i + 1;
  }
  if (start < bytes.size()) {
    after_cr_ = false;
    line_.append(bytes.substr(start));
  }
  if (line_.size() + data_.size() > max_event_bytes_) {
    failed_ = true;
    return false;
  }
  return true;
}

void SseReader::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    // A `data:` line with no value leaves just an LF here, so it still gives an event with empty
    // text; an `event:` line alone gives none.
    if (!data_.empty()) {
      data_.pop_back();  // the LF after the last data line
      out.push_back({event_type_.empty() ? "message" : event_type_, std::move(data_)});
    }
    data_.clear();
    event_type_.clear();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_type_.assign(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    // Eighteen digits fit in 64 bits, so the sum cannot overflow; a value refused here leaves the
    // earlier retry time standing.
    if (value.empty() || value.size() > 18) return;
    std::uint64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return;
      ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    retry_ms_ = ms;
  }
}

}  // namespace lumaquill
