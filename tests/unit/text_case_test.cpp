#include "platform/text_case.h"

#include <gtest/gtest.h>

namespace lumaquill {
namespace {

TEST(TextCase, LowercasesFullUnicode) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Invoice-2026.PDF", "invoice-2026.pdf"},
      {"ÄRGER Öl ÜBER", "ärger öl über"},
      {"ДОКУМЕНТ", "документ"},
      {"\xE2\x84\xAA" "ELVIN", "kelvin"},            // the Kelvin sign lowercases to ASCII k
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},       // İ becomes i + combining dot above
      {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},                  // final sigma at each word end
      {"Σ", "σ"},                                    // alone it is no word end
      {"ΑΣΑ", "ασα"},                                // inside a word
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},     // Deseret, outside the BMP
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},            // invalid bytes pass through
      {"中文 Mixed", "中文 mixed"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumaquill
