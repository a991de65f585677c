/*
 * Decides from the request head whether a request may reach its API handler. Where the request
 * comes from is judged first, then the token, so a valid token does not rescue a request from a
 * foreign origin. The verdict is then turned into a 403, a 401 or a call of the handler.
 */
#include "web/request_guard.h"

#include "web/router.h"

namespace lumaquill::web {

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {

// Only "http://127.0.0.1" and "http://localhost", with any port or path, are local origins.
bool local_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  auto rest = origin.substr(kScheme.size());
  auto host = rest.substr(0, rest.find_first_of(":/"));
  return host == "127.0.0.1" || host == "localhost";
}

// The first query piece that begins with "t=" decides; later ones are never looked at.
bool query_token_matches(std::string_view target, const SessionState& session) {
  auto query = target_query(target);
  if (!query) return false;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    // The value is handed over as it stands in the target, without percent-decoding. A piece such
    // as "xt=1" does not count, as the name must start the piece.
    if (piece.starts_with("t=")) return session.token_matches(piece.substr(2));
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

GuardVerdict request_guard(const Request& req, const SessionState& session) {
  bool cross_site = false;
  if (auto it = req.find("sec-fetch-site"); it != req.end() && visible_ascii(it->value())) {
    // "same-site" is refused too: a site leaves out the port, so a page served from another port
    // of this machine is reported that way.
    cross_site = it->value() == "cross-site" || it->value() == "same-site";
  }
  if (auto it = req.find(http::field::origin); it != req.end() && visible_ascii(it->value())) {
    if (!local_origin(it->value())) return GuardVerdict::Forbidden;
  }
  if (cross_site) return GuardVerdict::Forbidden;
  if (query_token_matches(req.target(), session)) return GuardVerdict::Admitted;
  auto header = req.find("x-auth-token");
  // Reached also when the query held a wrong token, so either place is enough to be admitted.
  if (header != req.end() && visible_ascii(header->value()) && session.token_matches(header->value())) {
    return GuardVerdict::Admitted;
  }
  return GuardVerdict::Unauthorized;
}

boost::asio::awaitable<Reply> guarded(const Request& req, const SessionState& session, const Handler& handler,
                                      const PathParams& params) {
  switch (request_guard(req, session)) {
    case GuardVerdict::Forbidden:
      co_return Reply{empty_response(http::status::forbidden, req), {}};
    case GuardVerdict::Unauthorized: {
      auto res = empty_response(http::status::unauthorized, req);
      res.set(http::field::cache_control, "no-store");
      co_return Reply{std::move(res), {}};
    }
    case GuardVerdict::Admitted:
      break;
  }
  // Only an admitted request gets here; the other verdicts have returned above without touching
  // the handler.
  auto reply = co_await handler(req, params);
  // Set after the handler has run, so it replaces a Cache-Control value the handler chose.
  reply.response.set(http::field::cache_control, "no-store");
  co_return reply;
}

}  // namespace lumaquill::web
