// The relay's event stream as the realtime client reads it: bytes into events, whatever reads
// they arrive in, then each event as the client takes it: a "PB_CONNECT" event for its clientId,
// any other as a job message (wrapper, then body).
#include <cstdint>
#include <string>
#include <vector>

#include "feed/connect_message.h"
#include "feed/sse_reader.h"
#include "fuzz_support.h"
#include "jobs/job.h"

using lumaquill::SseEvent;
using lumaquill::SseReader;
using lumaquill::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumaquill::fuzz::InputCursor input(data, size);
  // The first byte picks where the stream is cut into reads; the rest is the stream.
  std::uint32_t state = input.byte() * 2654435761u + 1;
  std::string_view stream = input.rest();

  SseReader whole;
  std::vector<SseEvent> all_at_once;
  bool whole_ok = whole.feed(stream, all_at_once);
  require(whole_ok, "a stream below the size limit never fails");

  SseReader pieces;
  std::vector<SseEvent> piecewise;
  std::string_view left = stream;
  while (!left.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t cut = std::min<std::size_t>(left.size(), (state >> 16) % 9);  // empty reads too
    require(pieces.feed(left.substr(0, cut), piecewise), "a piece of a stream below the limit never fails");
    left.remove_prefix(cut);
  }
  require(piecewise == all_at_once, "the events do not depend on how the bytes arrived");
  require(pieces.retry_ms() == whole.retry_ms(), "retry does not depend on how the bytes arrived");
  require(pieces.last_event_id() == whole.last_event_id(), "the event id does not depend on the reads");

  for (const SseEvent& event : all_at_once) {
    require(!event.event.empty(), "every event has a name");
    if (event.event == "PB_CONNECT") {
      (void)lumaquill::connect_client_id(event.data);
      continue;
    }
    if (auto wrapper = lumaquill::read_message_wrapper(event.data)) {
      (void)lumaquill::read_print_payload(wrapper->data);
    }
  }
  return 0;
}
