// The JSON body and query-string readers that run before an API handler. Their refusals are
// answered with a status and a plain-text reason.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "web/http_types.h"

namespace lumaquill::web {

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct ReadRefusal {
  http::status status;
  std::string text;
};

template <class T>
using ReadResult = std::variant<T, ReadRefusal>;

// The body as JSON: 415 without a JSON content type, 413 above the limit, 400 when it does not parse.
ReadResult<nlohmann::json> read_json_body(const Request& req);

// 422: JSON of the wrong shape for the handler.
ReadRefusal wrong_shape(std::string_view detail);
// 400: a query that does not fit the handler.
ReadRefusal bad_query(std::string_view detail);
// 413 when a body goes over the limit.
ReadRefusal body_too_large();

// The query's pieces, form-decoded ('+' is a space). A name given twice is refused.
ReadResult<std::map<std::string, std::string, std::less<>>> read_query(const Request& req);

// An unsigned decimal number, as the query reader takes it.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

Response refusal_response(const Request& req, const ReadRefusal& refusal);

}  // namespace lumaquill::web
