// The route table: method and path pattern to handler. "{name}" in a pattern matches exactly
// one path segment and reaches the handler percent-decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_types.h"

namespace lumaquill::web {

class Router {
 public:
  // A GET route answers HEAD too.
  void add(http::verb method, std::string pattern, Handler handler);

  struct Match {
    enum class Kind { Found, WrongMethod, NoRoute, BadParameter };
    Kind kind = Kind::NoRoute;
    const Handler* handler = nullptr;
    PathParams params;
  };
  // `path` is the request target without its query.
  Match match(http::verb method, std::string_view path) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;  // "{x}" marks a parameter
    Handler handler;
  };
  std::vector<Route> routes_;  // constant once the server serves
};

// Percent-decoding of one path segment; nullopt for a broken escape or text that is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// The target split at the first '?'.
std::string_view target_path(std::string_view target);
std::optional<std::string_view> target_query(std::string_view target);

}  // namespace lumaquill::web
