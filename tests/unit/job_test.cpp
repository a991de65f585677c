/*
 * Feeds tables of request texts to the job readers and compares each result with the row's
 * expected value or with a refusal. The readers report a refusal as an empty optional, so validity
 * is tested first and contents are read only when there is a value. Each row carries a name that
 * goes into the failure message, since a loop would otherwise not tell which input failed. Later
 * tests check how a copy count is brought into range and which status texts end a job.
 */
#include <gtest/gtest.h>

#include "jobs/job.h"

using lumaquill::PrintPayload;

// One layer of string encoding is undone, not two: a JSON string that holds an object is read like
// the object itself, while a string holding a string is refused. Only data is required; a missing
// or non-string ip becomes empty text.
TEST(MessageWrapper, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    // When this is false, data and ip in the row are placeholders that are not compared.
    bool read;
    const char* data;
    const char* ip;
  };
  const Case cases[] = {
      {"plain object", R"({"data":"body","ip":"10.0.0.1"})", true, "body", "10.0.0.1"},
      {"double-encoded", R"("{\"data\":\"body\",\"ip\":\"1.2.3.4\"}")", true, "body", "1.2.3.4"},
      {"triple-encoded is dropped", R"("\"{\\\"data\\\":\\\"body\\\"}\"")", false, "", ""},
      {"missing ip", R"({"data":"body"})", true, "body", ""},
      {"ip not a string", R"({"data":"body","ip":42})", true, "body", ""},
      {"other members ignored", R"({"x":[1,2],"data":"b"})", true, "b", ""},
      {"no data", R"({"ip":"1"})", false, "", ""},
      {"data a number", R"({"data":5})", false, "", ""},
      {"data an object", R"({"data":{"url":"x"}})", false, "", ""},
      {"data null", R"({"data":null})", false, "", ""},
      {"not an object", R"(["data"])", false, "", ""},
      {"not JSON", "data", false, "", ""},
      {"string holding non-JSON", R"("hello")", false, "", ""},
      {"trailing text", R"({"data":"b"} x)", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const auto& c : cases) {
    auto w = lumaquill::read_message_wrapper(c.text);
    // A mismatch here ends the whole test, so later rows do not run; the comparisons below let the
    // loop go on.
    ASSERT_EQ(w.has_value(), c.read) << c.name;
    if (w) {
      EXPECT_EQ(w->data, c.data) << c.name;
      EXPECT_EQ(w->ip, c.ip) << c.name;
    }
  }
}

TEST(PrintPayload, ValidBodies) {
  struct Case {
    const char* name;
    std::string body;
    PrintPayload expected;
  };
  // Initialised by position, so this order must match the member order of PrintPayload. The array
  // form below lists its nine values in the same order.
  PrintPayload full{"http://x/a.pdf", 2.5, "ext-1", "http://cb", "A4", "long", "color", "portrait", "600"};
  // Reading does not bring copies into range: -7 and the largest 64-bit number come through as
  // doubles. The latter has no exact double, but both sides round to the same one.
  const Case cases[] = {
      {"all members",
       R"({"url":"http://x/a.pdf","copies":2.5,"id":"ext-1","callbackUrl":"http://cb","pageSize":"A4",)"
       R"("duplex":"long","color":"color","orientation":"portrait","resolution":"600"})",
       full},
      {"empty object", "{}", {}},
      {"nulls are absent", R"({"url":null,"copies":null,"id":null})", {}},
      {"integer copies", R"({"copies":3})", {.copies = 3.0}},
      {"negative copies", R"({"copies":-7})", {.copies = -7.0}},
      {"huge unsigned copies", R"({"copies":18446744073709551615})", {.copies = 18446744073709551615.0}},
      {"unknown members ignored, even twice or nested",
       R"({"x":1,"x":{"url":5,"url":[1]},"url":"u"})", {.url = "u"}},
      {"whitespace around", " \n\t{\"url\":\"u\"}\r\n ", {.url = "u"}},
      {"array form",
       R"(["http://x/a.pdf",2.5,"ext-1","http://cb","A4","long","color","portrait","600"])", full},
      {"array form with nulls", R"([null,null,null,null,null,null,null,null,null])", {}},
      {"escaped text", R"({"url":"http://x/\u00e9?a=\"b\""})", {.url = "http://x/\xc3\xa9?a=\"b\""}},
  };
  for (const auto& c : cases) {
    auto p = lumaquill::read_print_payload(c.body);
    ASSERT_TRUE(p.has_value()) << c.name;
    // Compares the whole payload, so a member that should have stayed absent also fails the row.
    EXPECT_EQ(*p, c.expected) << c.name;
  }
}

// One bad member refuses the whole body. A known member given twice is refused even if the first
// was null, whereas unknown ones may repeat. The array form needs exactly nine values, so eight
// and ten both fail.
TEST(PrintPayload, InvalidBodies) {
  const std::pair<const char*, std::string> cases[] = {
      {"copies as a string", R"({"copies":"2"})"},
      {"url as a number", R"({"url":5})"},
      {"url as an object", R"({"url":{}})"},
      {"duplex as an array", R"({"duplex":["long"]})"},
      {"boolean member", R"({"color":true})"},
      {"url given twice", R"({"url":"a","url":"b"})"},
      {"member given twice, first null", R"({"copies":null,"copies":1})"},
      {"trailing text", R"({"url":"a"} {})"},
      {"trailing comma", R"({"url":"a",})"},
      {"array of eight", R"([null,null,null,null,null,null,null,null])"},
      {"array of ten", R"([null,null,null,null,null,null,null,null,null,null])"},
      {"array with a wrong type", R"([1,null,null,null,null,null,null,null,null])"},
      {"array with nested array", R"([null,null,null,null,null,null,null,null,[]])"},
      {"a string body", R"("{\"url\":\"a\"}")"},
      {"a number body", "42"},
      {"null body", "null"},
      {"empty", ""},
      {"not JSON", "url=http://x"},
      {"invalid UTF-8 in a string", "{\"url\":\"\xff\"}"},
      {"number out of range", R"({"copies":1e400})"},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_FALSE(lumaquill::read_print_payload(body).has_value()) << name;
  }
}

TEST(PrintPayload, EffectiveCopies) {
  const std::pair<std::optional<double>, std::uint16_t> cases[] = {
      {std::nullopt, 1}, {2.9, 2}, {1.0, 1}, {0.0, 1}, {0.5, 1}, {-3.0, 1}, {-1e300, 1},
      {7.0, 7}, {65534.99, 65534}, {65535.0, 65535}, {65535.5, 65535}, {65536.0, 65535}, {1e300, 65535},
  };
  for (const auto& [copies, expected] : cases) {
    // The -999 only stands for an absent count in the failure message.
    EXPECT_EQ(lumaquill::effective_copies(copies), expected) << (copies ? *copies : -999);
  }
}

TEST(JobVocabulary, FinalStatusesAndOfficeCodes) {
  using namespace lumaquill;
  EXPECT_TRUE(print_status::is_final("success"));
  EXPECT_TRUE(print_status::is_final("failed"));
  EXPECT_FALSE(print_status::is_final("queued"));
  EXPECT_FALSE(print_status::is_final("printing"));
  // The code is a fixed prefix, a colon and the application name as passed in.
  EXPECT_EQ(error_code::office_not_installed("word"), "office_not_installed:word");
  EXPECT_EQ(error_code::office_not_installed("powerpoint"), "office_not_installed:powerpoint");
}
