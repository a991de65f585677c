/*
 * Matches a method and path against the added patterns, segment by segment. It first picks the
 * pattern that owns the path and only then looks for the method among routes with that same
 * pattern, which keeps a wrong method apart from an unknown path. Paths are split before decoding,
 * so "%2F" stays inside its segment. A match points into the route table, so routes must not be
 * added while one is in use.
 */
#include "web/router.h"

#include "quireline_ext/utils/percent_encoding.h"

#include "quireline_ext/platform/environment.h"

namespace lumaquill::web {

namespace {

// Empty segments are kept: "/a/" gives "a" and "", so it does not fit the pattern "/a". Both "/"
// and an empty path give one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::size_t from = 0;
  for (;;) {
    auto slash = path.find('/', from);
    out.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

bool is_parameter(const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') { out += s[i]; continue; }
    // An escape needs two more characters: "%41" at the end just fits, "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = quireline::hex_value(s[i + 1]), lo = quireline::hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, since one character can be spread over several escapes, as in
  // "%C3%A9".
  if (!quireline::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string_view> target_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/x?" gives an empty query, which is not the same as the nullopt for "/x".
  return target.substr(q + 1);
}

void Router::add(http::verb method, std::string pattern, Handler handler) {
  Route r{method, {}, std::move(handler)};
  // The pieces are views into `pattern`, which ends with this call, so each is copied into a
  // string of its own.
  for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
}

Router::Match Router::match(http::verb method, std::string_view path) const {
  auto segments = split_path(path);
  auto fits = [&](const Route& route) {
    if (route.segments.size() != segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // A parameter takes one whole, non-empty segment.
      bool ok = is_parameter(route.segments[i]) ? !segments[i].empty() : route.segments[i] == segments[i];
      if (!ok) return false;
    }
    return true;
  };
  // The most specific pattern owns the path (a literal segment beats a parameter, earlier
  // segments first), whatever its methods: POST on /api/credentials/search is a 405, not a
  // credential for a printer called "search".
  auto specificity = [](const Route& route) {
    std::vector<int> key;
    for (const auto& seg : route.segments) key.push_back(is_parameter(seg) ? 1 : 0);
    // Vectors compare from the first element on: "/a/b" is {0,0}, "/a/{x}" is {0,1} and "/{x}/b"
    // is {1,0}, so they win in that order.
    return key;
  };
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    // The strict comparison lets the route added first win among equals.
    if (fits(route) && (!best || specificity(route) < specificity(*best))) best = &route;
  }
  if (!best) return Match{};
  for (const auto& route : routes_) {
    // Parameter names are part of this comparison. Routes for different methods on one path must
    // name their parameters alike: beside "/a/{x}", a later "/a/{y}" is never chosen.
    if (route.segments != best->segments) continue;
    if (route.method != method && !(route.method == http::verb::get && method == http::verb::head)) continue;
    Match found;
    found.kind = Match::Kind::Found;
    found.handler = &route.handler;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!is_parameter(route.segments[i])) continue;
      auto decoded = percent_decode_segment(segments[i]);
      // One undecodable parameter ends the match; no other route is tried.
      if (!decoded) return Match{Match::Kind::BadParameter, nullptr, {}};
      // Strips the braces: "{id}" has size 4, so substr(1, 2) gives "id".
      found.params.emplace(route.segments[i].substr(1, route.segments[i].size() - 2), std::move(*decoded));
    }
    return found;
  }
  return Match{Match::Kind::WrongMethod, nullptr, {}};
}

}  // namespace lumaquill::web
