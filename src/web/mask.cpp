/*
 * Shortens sensitive text for display, cutting by Unicode scalar values instead of bytes. One pass
 * collects where each value starts, and the head and tail cuts use those offsets so that no
 * character is split. Addresses and URLs that lack the expected form fall back to the secret mask.
 */
#include "web/mask.h"

#include <vector>

namespace lumaquill {

namespace {

// Byte offsets where each scalar value starts. A byte that cannot start a well-formed
// sequence counts as one value of its own, so broken text is masked rather than sliced.
std::vector<std::size_t> scalar_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE2 >> 4 is 0xE, so three bytes. A stray continuation byte
    // such as 0x80 matches no case and counts as 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as single bytes; this also keeps s[i + k]
    // below in range.
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) { len = 1; break; }
    }
    i += len;
  }
  return starts;
}

// The first `n` scalar values.
std::string_view head(std::string_view s, const std::vector<std::size_t>& starts, std::size_t n) {
  return n >= starts.size() ? s : s.substr(0, starts[n]);
}

std::string_view tail(std::string_view s, const std::vector<std::size_t>& starts, std::size_t n) {
  return n >= starts.size() ? s : s.substr(starts[starts.size() - n]);
}

}  // namespace


std::string mask_secret(std::string_view text) {
  auto starts = scalar_starts(text);
  // At 16 values or fewer, the first 8 and last 8 would together show the whole text. The fixed
  // four bullets hide its length too.
  if (starts.size() <= 16) return "\u2022\u2022\u2022\u2022";
  std::string out(head(text, starts, 8));
  out += "...";
  out += tail(text, starts, 8);
  return out;
}

std::string mask_address(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    auto dot = text.find('.', from);
    pieces.push_back(text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // Empty text gives one empty piece, and "1.2.3" gives three, so both are masked as secrets.
  if (pieces.size() != 4) return mask_secret(text);
  std::string out(pieces[0]);
  out += '.';
  out += pieces[1];
  out += ".***.***";
  return out;
}

std::optional<std::string> mask_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view u = *url;
  if (u.starts_with("http://") || u.starts_with("https://")) {
    auto starts = scalar_starts(u);
    if (starts.size() <= 16) return std::string("...");
    return std::string(head(u, starts, 16)) + "...";
  }
  return mask_secret(u);
}

}  // namespace lumaquill
