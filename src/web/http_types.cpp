/*
 * Builds the complete answers of the handlers. Each takes its HTTP version and keep-alive from the
 * request, and the text and JSON forms share one helper and differ only in content type.
 */
#include "web/http_types.h"

namespace lumaquill::web {

Response empty_response(http::status status, const Request& req) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.content_length(0);
  return res;
}

namespace {

Response body_response(http::status status, const Request& req, const char* content_type, std::string body) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

}  // namespace

Response text_response(http::status status, const Request& req, std::string text) {
  return body_response(status, req, "text/plain; charset=utf-8", std::move(text));
}

Response json_response(http::status status, const Request& req, std::string json) {
  return body_response(status, req, "application/json", std::move(json));
}

}  // namespace lumaquill::web
