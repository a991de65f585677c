#include "web/api.h"

#include "store/printer_credentials.h"

// Every temporary that a co_await expression would hold (a by-value argument included) is
// named first: GCC 12 destroys such temporaries twice.
//
// GCC 12 misreads Asio's coroutine frame allocator (its own operator new and delete pair) as a
// mismatch when many coroutine lambdas share one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "web/mask.h"
#include "quireline_ext/utils/clock.h"
#include "web/request_readers.h"

namespace lumaquill::web {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::uint64_t kHistoryPageMax = 200;

Reply answer(http::status status, const Request& req) { return Reply{empty_response(status, req), {}}; }
Reply answer_json(const Request& req, const json& body) {
  return Reply{json_response(http::status::ok, req, body.dump(-1, ' ', false, json::error_handler_t::replace)), {}};
}
Reply refused(const Request& req, const ReadRefusal& r) { return Reply{refusal_response(req, r), {}}; }

// A stored member, or null when it is absent.
json member(const json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? json(nullptr) : *it;
}

std::optional<std::string> optional_text(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json masked(std::optional<std::string> value, std::string (*mask)(std::string_view)) {
  return value ? json(mask(*value)) : json(nullptr);
}

json masked_url(const json& record, const char* key) {
  auto value = mask_url(optional_text(record, key));
  return value ? json(*value) : json(nullptr);
}

// The body's "label", or the refusal for a body of the wrong shape.
std::variant<std::string, ReadRefusal> read_label(const Request& req) {
  auto body = read_json_body(req);
  if (auto* r = std::get_if<ReadRefusal>(&body)) return *r;
  const auto& j = std::get<json>(body);
  if (!j.is_object()) return wrong_shape("expected an object");
  auto it = j.find("label");
  if (it == j.end()) return wrong_shape("missing field `label`");
  if (!it->is_string()) return wrong_shape("invalid type for `label`, expected a string");
  return it->get<std::string>();
}

std::string param(const PathParams& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// A member of the reveal request; absent or not a string counts as missing.
std::optional<std::string> text_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace


json history_item(const json& record) {
  return json{{"id", member(record, "id")},
              {"platform", member(record, "platform")},
              {"ip", masked(optional_text(record, "ip"), mask_address)},
              {"printResult", member(record, "printResult")},
              {"errorCode", member(record, "errorCode")},
              {"printError", member(record, "printError")},
              {"callbackResult", member(record, "callbackResult")},
              {"callbackError", member(record, "callbackError")},
              {"createdAt", member(record, "createdAt")}};
}

json history_detail(const json& record) {
  json detail = history_item(record);
  detail["keyId"] = masked(optional_text(record, "keyId"), mask_secret);
  detail["url"] = masked_url(record, "url");
  detail["callbackUrl"] = masked_url(record, "callbackUrl");
  for (const char* key : {"encrypted", "printerName", "copies", "pageSize", "duplex", "color", "orientation",
                          "resolution", "externalId"}) {
    detail[key] = member(record, key);
  }
  return detail;
}

Router build_api_routes(std::shared_ptr<Publisher> publisher, std::shared_ptr<SessionState> session,
                        ApiBackends backends, StreamTiming stream_timing) {
  Router r;
  auto b = std::make_shared<const ApiBackends>(std::move(backends));
  using P = const PathParams&;

  if (publisher->has_printer_source()) {
    r.add(http::verb::post, "/api/printers/refresh", [publisher](const Request& req, P) -> Async<Reply> {
      co_await publisher->publish_printers();
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->printer_capabilities) {
    r.add(http::verb::get, "/api/printers/{name}/capabilities", [b](const Request& req, P p) -> Async<Reply> {
      auto fetch = b->printer_capabilities(param(p, "name"));
      auto caps = co_await std::move(fetch);
      if (!caps) co_return answer(http::status::internal_server_error, req);
      co_return Reply{json_response(http::status::ok, req, std::move(*caps)), {}};
    });
  }
  if (b->refresh_host) {
    r.add(http::verb::post, "/api/host/refresh", [b](const Request& req, P) -> Async<Reply> {
      auto done = co_await b->refresh_host();
      co_return answer(done ? http::status::no_content : http::status::internal_server_error, req);
    });
  }
  if (b->set_receiving) {
    r.add(http::verb::post, "/api/host/receiving", [b](const Request& req, P) -> Async<Reply> {
      auto body = read_json_body(req);
      if (auto* refusal = std::get_if<ReadRefusal>(&body)) co_return refused(req, *refusal);
      const auto& j = std::get<json>(body);
      if (!j.is_object()) co_return refused(req, wrong_shape("expected an object"));
      auto it = j.find("receiving");
      if (it == j.end()) co_return refused(req, wrong_shape("missing field `receiving`"));
      if (!it->is_boolean()) co_return refused(req, wrong_shape("invalid type for `receiving`, expected a boolean"));
      co_await b->set_receiving(it->get<bool>());
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->rotate_device_key) {
    r.add(http::verb::post, "/api/host/rotate-key", [b, publisher](const Request& req, P) -> Async<Reply> {
      auto done = co_await b->rotate_device_key();
      if (!done) co_return answer(http::status::internal_server_error, req);
      co_await publisher->publish_host();
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->search_credentials) {
    r.add(http::verb::get, "/api/credentials/search", [b](const Request& req, P) -> Async<Reply> {
      auto query = read_query(req);
      if (auto* refusal = std::get_if<ReadRefusal>(&query)) co_return refused(req, *refusal);
      auto& fields = std::get<0>(query);
      auto q = fields.find("q");
      if (q == fields.end()) co_return refused(req, bad_query("missing field `q`"));
      auto search = b->search_credentials(q->second);
      auto found = co_await std::move(search);
      if (!found) co_return answer(http::status::internal_server_error, req);
      auto entries = std::move(*found);
      // Printers in byte order of their names, each printer's entries in stored order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const CredentialEntry& a, const CredentialEntry& c) { return a.printer < c.printer; });
      json list = json::array();
      for (const auto& e : entries) {
        list.push_back({{"printer", e.printer}, {"id", mask_secret(e.id)}, {"handle", e.handle},
                        {"label", e.label}, {"createdAt", e.created_at}});
      }
      co_return answer_json(req, list);
    });
  }
  auto after_credential_change = [b, publisher](bool resubscribe) -> Async<void> {
    if (b->reload_printer_ids) co_await b->reload_printer_ids(resubscribe);
    co_await publisher->publish_printers();
  };
  if (b->create_credential) {
    r.add(http::verb::post, "/api/credentials/{name}", [b, after_credential_change](const Request& req, P p) -> Async<Reply> {
      auto label = read_label(req);
      if (auto* refusal = std::get_if<ReadRefusal>(&label)) co_return refused(req, *refusal);
      if (!check_label(std::get<0>(label))) co_return answer(http::status::bad_request, req);
      auto create = b->create_credential(param(p, "name"), std::get<0>(label));
      auto done = co_await std::move(create);
      if (!done) co_return answer(http::status::internal_server_error, req);
      co_await after_credential_change(true);
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->relabel_credential) {
    r.add(http::verb::put, "/api/credentials/{name}/{handle}", [b, after_credential_change](const Request& req, P p) -> Async<Reply> {
      auto label = read_label(req);
      if (auto* refusal = std::get_if<ReadRefusal>(&label)) co_return refused(req, *refusal);
      if (!check_label(std::get<0>(label))) co_return answer(http::status::bad_request, req);
      auto relabel = b->relabel_credential(param(p, "name"), param(p, "handle"), std::get<0>(label));
      auto done = co_await std::move(relabel);
      if (!done) co_return answer(http::status::internal_server_error, req);
      co_await after_credential_change(false);
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->delete_credential) {
    r.add(http::verb::delete_, "/api/credentials/{name}/{handle}", [b, after_credential_change](const Request& req, P p) -> Async<Reply> {
      auto remove = b->delete_credential(param(p, "name"), param(p, "handle"));
      auto done = co_await std::move(remove);
      if (!done) co_return answer(http::status::internal_server_error, req);
      co_await after_credential_change(false);
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->query_history) {
    r.add(http::verb::get, "/api/history", [b](const Request& req, P) -> Async<Reply> {
      auto query = read_query(req);
      if (auto* refusal = std::get_if<ReadRefusal>(&query)) co_return refused(req, *refusal);
      auto& fields = std::get<0>(query);
      HistoryQuery hq;
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = fields.find(key);
        return it == fields.end() ? std::nullopt : std::optional<std::string>(it->second);
      };
      hq.q = text("q");
      hq.print_result = text("print_result");
      hq.callback_result = text("callback_result");
      for (auto [key, target] : {std::pair{"limit", &hq.limit}, std::pair{"offset", &hq.offset}}) {
        if (auto value = text(key)) {
          auto number = parse_unsigned(*value);
          if (!number) co_return refused(req, bad_query(std::string(key) + ": invalid digit found in string"));
          *target = *number;
        }
      }
      hq.limit = std::min(hq.limit, kHistoryPageMax);
      auto query_task = b->query_history(hq);
      auto page = co_await std::move(query_task);
      json items = json::array();
      std::uint64_t total = 0;
      if (page) {  // an unreadable history shows as an empty one
        for (const auto& record : page->records) items.push_back(history_item(record));
        total = page->total;
      }
      co_return answer_json(req, json{{"items", std::move(items)}, {"total", total}});
    });
  }
  if (b->clear_history) {
    r.add(http::verb::delete_, "/api/history", [b, publisher](const Request& req, P) -> Async<Reply> {
      auto done = co_await b->clear_history();
      if (!done) co_return answer(http::status::internal_server_error, req);
      co_await publisher->publish_summary();
      co_return answer(http::status::no_content, req);
    });
  }
  if (b->get_history_record) {
    r.add(http::verb::get, "/api/history/{id}", [b](const Request& req, P p) -> Async<Reply> {
      auto load = b->get_history_record(param(p, "id"));
      auto record = co_await std::move(load);
      if (!record) co_return answer(http::status::internal_server_error, req);
      if (!*record) co_return answer(http::status::not_found, req);
      co_return answer_json(req, history_detail(**record));
    });
  }

  r.add(http::verb::post, "/api/reveal", [b, session](const Request& req, P) -> Async<Reply> {
    auto body = read_json_body(req);
    if (auto* refusal = std::get_if<ReadRefusal>(&body)) co_return refused(req, *refusal);
    const auto& j = std::get<json>(body);
    if (!j.is_object()) co_return refused(req, wrong_shape("expected an object"));
    // Values leave in full only to a page that is live now.
    if (!live_page(*session, quireline::now_ms())) co_return answer(http::status::forbidden, req);
    const auto fail = answer(http::status::internal_server_error, req);
    auto kind = text_member(j, "kind").value_or("");
    json value;
    if (kind == "credential") {
      auto printer = text_member(j, "printer");
      auto handle = text_member(j, "handle");
      if (!printer || !handle || !b->find_credential) co_return fail;
      auto lookup = b->find_credential(*handle);
      auto found = co_await std::move(lookup);
      if (!found || !*found || (*found)->printer != *printer) co_return fail;
      value = (*found)->id;
    } else if (kind == "history") {
      auto id = text_member(j, "id");
      auto field = text_member(j, "field");
      if (!id || !field || !b->get_history_record) co_return fail;
      auto load = b->get_history_record(*id);
      auto record = co_await std::move(load);
      if (!record || !*record) co_return fail;
      if (*field != "keyId" && *field != "url" && *field != "callbackUrl" && *field != "ip") co_return fail;
      auto stored = optional_text(**record, field->c_str());
      value = stored ? json(*stored) : json(nullptr);
    } else if (kind == "host") {
      auto field = text_member(j, "field");
      if (!field || !b->host_identity) co_return fail;
      if (*field != "host_id" && *field != "public_key") co_return fail;
      auto identity = co_await b->host_identity();
      if (!identity) co_return fail;
      value = *field == "host_id" ? identity->host_id : identity->public_key;
    } else {
      co_return fail;
    }
    co_return answer_json(req, json{{"value", std::move(value)}});
  });

  r.add(http::verb::get, "/api/events", event_stream_handler(publisher, session, stream_timing));

  r.add(http::verb::post, "/api/env/refresh", [publisher](const Request& req, P) -> Async<Reply> {
    co_await publisher->env().run();
    co_await publisher->publish_env();
    co_return answer(http::status::no_content, req);
  });
  return r;
}

}  // namespace lumaquill::web
