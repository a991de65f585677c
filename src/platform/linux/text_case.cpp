#include "platform/text_case.h"

#include "quireline_ext/utils/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace lumaquill {

namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode case tables whatever locale the process
// runs in. Created once and never freed: it lives as long as the process.
locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence at text[i]; sets `length`. kInvalid (length 1) when
// the bytes there are not one.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  length = 1;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) return lead;
  if (lead >= 0xC2 && lead <= 0xDF) { need = 1; cp = lead & 0x1F; min = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { need = 2; cp = lead & 0x0F; min = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { need = 3; cp = lead & 0x07; min = 0x10000; }
  else return kInvalid;
  if (i + need >= text.size()) return kInvalid;
  for (std::size_t k = 1; k <= need; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  length = need + 1;
  return cp;
}


bool is_letter(char32_t cp, locale_t locale) {
  return cp != kInvalid && locale != static_cast<locale_t>(0) && ::iswalpha_l(static_cast<wint_t>(cp), locale);
}

}  // namespace

void append_lowercase(std::string& out, std::string_view text) {
  const locale_t locale = unicode_ctype();
  char32_t previous = kInvalid;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // the common case, without a table look-up
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      previous = c;
      ++i;
      continue;
    }
    std::size_t length = 1;
    const char32_t cp = decode(text, i, length);
    if (cp == kInvalid) {
      out.push_back(text[i]);
      previous = kInvalid;
      ++i;
      continue;
    }
    if (cp == 0x0130) {  // the one unconditional mapping to two code points
      out.push_back('i');
      quireline::append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      // Final sigma: a capital sigma that ends a word lowercases to "ς".
      std::size_t next_length = 0;
      const char32_t next = i + length < text.size() ? decode(text, i + length, next_length) : kInvalid;
      const bool final = is_letter(previous, locale) && !is_letter(next, locale);
      quireline::append_utf8(out, final ? 0x03C2 : 0x03C3);
    } else if (locale != static_cast<locale_t>(0)) {
      quireline::append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale)));
    } else {
      out.append(text.substr(i, length));
    }
    previous = cp;
    i += length;
  }
}

}  // namespace lumaquill
