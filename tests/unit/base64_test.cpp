#include "store/base64.h"

#include <gtest/gtest.h>

namespace lumaquill {
namespace {

TEST(Base64Test, EncodesAndDecodesEveryTailLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, text] : cases) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode_strict(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64Test, RejectsEverythingButTheCanonicalText) {
  for (const char* text : {
           "Zg=",        // padding missing
           "Zg",         // no padding at all
           "Zm8",        // no padding at all
           "Zh==",       // non-zero bits after the last byte
           "Zm9=",       // non-zero bits after the last two bytes
           "Zg==Zg==",   // padding in the middle
           "Z===",       // too much padding
           "====",       // padding only
           "Zm9v\n",     // line feed
           "Zm 9v",      // space
           " Zm9v",      // leading space
           "Zm9v-_==",   // URL-safe alphabet
           "Zm9v*A==",   // foreign character
           "Zm9vYg===",  // extra padding
       }) {
    EXPECT_FALSE(base64_decode_strict(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace lumaquill
