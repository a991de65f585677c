/*
 * Feeds event-stream text to a reader in memory and compares the events it appends to a vector the
 * caller owns. The table of streams goes through a helper that replays each one whole, cut in two
 * at every position and byte by byte, so a row also checks that half-read lines survive from one
 * feed to the next. The other tests cover what a reader keeps beside the events, and the size
 * limit given to its constructor.
 */
#include <gtest/gtest.h>

#include "feed/sse_reader.h"

using lumaquill::SseEvent;
using lumaquill::SseReader;

namespace {

// Reads `stream` split at every possible point (and byte by byte): the events must not depend
// on how the bytes arrived.
std::vector<SseEvent> read_all_ways(const std::string& stream) {
  std::vector<SseEvent> whole;
  SseReader one;
  EXPECT_TRUE(one.feed(stream, whole));
  // Both ends count: cut 0 and cut == stream.size() feed an empty piece, which must change
  // nothing.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseReader reader;
    std::vector<SseEvent> events;
    reader.feed(stream.substr(0, cut), events);
    reader.feed(stream.substr(cut), events);
    EXPECT_EQ(events, whole) << "split at " << cut;
  }
  SseReader bytewise;
  std::vector<SseEvent> events;
  for (char c : stream) bytewise.feed(std::string_view(&c, 1), events);
  EXPECT_EQ(events, whole) << "byte by byte";
  return whole;
}

}  // namespace

TEST(SseReader, StreamsAndTheirEvents) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
  };
  // The byte-order-mark rows split their literals because a hex escape takes every hex digit after
  // it: \xBF directly before "data" would swallow the "da".
  const Case cases[] = {
      {"named event", "event: PB_CONNECT\ndata: {\"clientId\":\"abc\"}\n\n", {{"PB_CONNECT", "{\"clientId\":\"abc\"}"}}},
      {"no name is message", "data: x\n\n", {{"message", "x"}}},
      {"multi-line data joined with LF", "data: a\ndata:b\ndata:  c\n\n", {{"message", "a\nb\n c"}}},
      {"CRLF line ends", "event: p1\r\ndata: x\r\n\r\n", {{"p1", "x"}}},
      {"CR line ends", "event: p1\rdata: x\r\r", {{"p1", "x"}}},
      {"mixed line ends", "event: a\r\ndata: 1\r\rdata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"comments ignored", ": keep-alive\n\n:x\ndata: y\n\n", {{"message", "y"}}},
      {"id and retry do not make events", "id: abc\nretry: 3000\n\n", {}},
      {"id ignored for the event", "id: client-1\nevent: e\ndata: d\n\n", {{"e", "d"}}},
      {"unknown fields ignored", "foo: bar\ndata: d\n\n", {{"message", "d"}}},
      {"field without colon", "data\n\n", {{"message", ""}}},
      {"event without data is not dispatched", "event: e\n\ndata: d\n\n", {{"message", "d"}}},
      {"incomplete event at the end is dropped", "data: a\n\ndata: b\n", {{"message", "a"}}},
      {"only one space removed", "data:   x\n\n", {{"message", "  x"}}},
      {"colon in value kept", "data: a:b\n\n", {{"message", "a:b"}}},
      {"leading byte-order mark", "\xEF\xBB\xBF" "data: x\n\n", {{"message", "x"}}},
      {"second byte-order mark is data", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\n", {}},
      {"type resets between events", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"empty data line", "data:\ndata:\n\n", {{"message", "\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all_ways(c.stream), c.events);
  }
}

TEST(SseReader, RetryAndLastEventId) {
  SseReader reader;
  std::vector<SseEvent> events;
  using namespace std::string_literals;
  // The s suffix keeps the NUL; a plain char pointer would end the text after the t. "12x" is not
  // all digits and the second id holds a NUL, so 2500 and "one" stay.
  reader.feed("retry: 2500\nid: one\n\nretry: 12x\nid: t\0wo\n\n"s, events);
  EXPECT_EQ(reader.retry_ms(), 2500u);
  EXPECT_EQ(reader.last_event_id(), "one");
}

TEST(SseReader, OversizedEventFailsTheStream) {
  SseReader reader(64);
  std::vector<SseEvent> events;
  EXPECT_TRUE(reader.feed("data: small\n\n", events));
  // These 106 bytes pass the limit of 64 before any line end has come.
  EXPECT_FALSE(reader.feed("data: " + std::string(100, 'x'), events));
  // The failure lasts: a complete event sent afterwards is refused too, so the count stays 1.
  EXPECT_FALSE(reader.feed("\n\ndata: more\n\n", events));
  EXPECT_EQ(events.size(), 1u);
}
