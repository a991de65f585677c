// The request and answer types of the management server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <string>

namespace lumaquill::web {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Writes an endless body after the head has been sent (the event stream). It returns when the
// stream ends; the connection is closed afterwards.
using StreamBody = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream&)>;

struct Reply {
  Response response;
  StreamBody stream;  // empty for an ordinary answer
};

// Path parameters by name, percent-decoded.
using PathParams = std::map<std::string, std::string, std::less<>>;

using Handler = std::function<boost::asio::awaitable<Reply>(const Request&, const PathParams&)>;

// An answer with `status`, an empty body and the request's HTTP version and keep-alive.
Response empty_response(http::status status, const Request& req);
// A plain-text answer ("text/plain; charset=utf-8").
Response text_response(http::status status, const Request& req, std::string text);
// A compact JSON answer.
Response json_response(http::status status, const Request& req, std::string json);

}  // namespace lumaquill::web
