/*
 * Turns a request's body and query string into values, or into a refusal that holds the status and
 * text to answer with. The readers return a variant, so a caller must check which of the two it
 * holds before using the value. Bad JSON comes back as a refusal too, not as an exception.
 */
#include "web/request_readers.h"

#include "quireline_ext/utils/percent_encoding.h"

#include <algorithm>
#include <cctype>

#include "web/router.h"

namespace lumaquill::web {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// application/json, or application/<anything>+json, parameters allowed.
bool json_content_type(std::string_view value) {
  // "Application/JSON; charset=utf-8" becomes "application/json". Without a ';' find gives npos
  // and substr keeps the whole value.
  auto mime = lower_ascii(trim(value.substr(0, value.find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json");
}


}  // namespace

ReadRefusal wrong_shape(std::string_view detail) {
  return {http::status::unprocessable_entity,
          "Failed to deserialize the JSON body into the target type: " + std::string(detail)};
}

ReadRefusal bad_query(std::string_view detail) {
  return {http::status::bad_request, "Failed to deserialize query string: " + std::string(detail)};
}

ReadRefusal body_too_large() {
  return {http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"};
}

ReadResult<nlohmann::json> read_json_body(const Request& req) {
  auto type = req.find(http::field::content_type);
  if (type == req.end() || !json_content_type(type->value())) {
    return ReadRefusal{http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"};
  }
  // Checked after the type, so a large body of the wrong type gets 415, not 413.
  if (req.body().size() > kBodyLimit) return body_too_large();
  try {
    // An empty body is not valid JSON either and ends in the 400 below.
    return nlohmann::json::parse(req.body());
  } catch (const nlohmann::json::exception& e) {
    return ReadRefusal{http::status::bad_request, std::string("Failed to parse the request body as JSON: ") + e.what()};
  }
}

ReadResult<std::map<std::string, std::string, std::less<>>> read_query(const Request& req) {
  std::map<std::string, std::string, std::less<>> out;
  auto query = target_query(req.target());
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    // `rest` moves on before the piece is looked at, so the `continue` for an empty piece cannot
    // loop forever: "a=1&&b=2" gives two entries.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Split at the first '=' and decoded only afterwards: "a=b=c" is "a" with "b=c", and "flag" is
    // a name with an empty value.
    auto name = quireline::form_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : quireline::form_decode(piece.substr(eq + 1));
    // Names are compared after decoding, so "a=1&%61=2" is refused as a duplicate of "a". `name`
    // is copied into the map, not moved, because the message still needs it.
    if (!out.emplace(name, std::move(value)).second) return bad_query("duplicate field `" + name + "`");
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. UINT64_MAX ends in 5: after
    // 1844674407370955161 a digit 5 passes, since (UINT64_MAX - 5) / 10 is that same number, while
    // for 6 the quotient is one less and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Response refusal_response(const Request& req, const ReadRefusal& refusal) {
  return text_response(refusal.status, req, refusal.text);
}

}  // namespace lumaquill::web
