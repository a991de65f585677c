#include "web/http_types.h"

namespace lumaquill::web {

Response empty_response(http::status status, const Request& req) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.content_length(0);
  return res;
}

Response text_response(http::status status, const Request& req, std::string text) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

Response json_response(http::status status, const Request& req, std::string json) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(json);
  res.prepare_payload();
  return res;
}

}  // namespace lumaquill::web
