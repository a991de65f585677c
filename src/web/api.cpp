/*
 * Answers the management page's HTTP requests. Each handler reads and checks its input, hands
 * blocking store work to the pool or awaits the agent or the history, then turns the outcome into
 * a status or JSON. After a successful change, handlers that alter credentials, the host key or
 * the history have the publisher send the new state. Identifying values go out masked in lists and
 * details; the reveal route is the one that returns them in full, and it requires a live page.
 * Handlers share no mutable state of their own, only the stores, publisher and session they
 * capture.
 */
#include "web/api.h"

#include "store/history_json.h"

#include "app/host_identity.h"
#include "store/device_key.h"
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
using quireline::run_blocking;

template <class T>
using Async = asio::awaitable<T>;

namespace {

Reply answer(http::status status, const Request& req) { return Reply{empty_response(status, req), {}}; }
// The replace handler puts U+FFFD in place of invalid UTF-8; with the default one, dump() would
// throw on a stored string with a broken byte.
Reply answer_json(const Request& req, const json& body) {
  return Reply{json_response(http::status::ok, req, body.dump(-1, ' ', false, json::error_handler_t::replace)), {}};
}
Reply refused(const Request& req, const ReadRefusal& r) { return Reply{refusal_response(req, r), {}}; }

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// An absent value stays null and the mask is not called, so the page can tell "nothing stored"
// from a masked value.
json masked(const std::optional<std::string>& value, std::string (*mask)(std::string_view)) {
  return value ? json(mask(*value)) : json(nullptr);
}

// The history list item and detail of a record, masked.
json history_item(const HistoryRecord& r) {
  // history_list_json() writes these same members by hand. A member added here for the list has to
  // be added there as well, in its alphabetical place.
  json item{{"id", r.id},
            {"platform", text_or_null(r.platform)},
            {"ip", masked(r.ip, mask_address)},
            {"printResult", text_or_null(r.print_result)},
            {"errorCode", text_or_null(r.error_code)},
            {"printError", text_or_null(r.print_error)},
            {"callbackResult", text_or_null(r.callback_result)},
            {"callbackError", text_or_null(r.callback_error)},
            {"createdAt", r.created_at}};
  add_outcome_members(item, r);
  return item;
}

// The history list page, {"items":[…],"total":N}, written straight as text: it is the page's
// most frequent request. Members in lexicographic order, as a JSON object would write them.
std::string history_list_json(const HistoryPage& page) {
  std::string out;
  // A size guess to spare reallocations: 50 records reserve 64 + 50 * 320 = 16,064 bytes. Longer
  // records still fit, since the string grows as needed.
  out.reserve(64 + page.items.size() * 320);
  // The key argument is raw JSON, with its quotes, colon and leading comma or brace already in it.
  // Only the value goes through append_json_string(), so keys must stay literals that need no
  // escaping.
  auto text = [&out](const char* key, const std::optional<std::string>& value) {
    out.append(key);
    if (value) append_json_string(out, *value);
    else out.append("null");
  };
  out.append("{\"items\":[");
  bool first = true;
  for (const auto& r : page.items) {
    if (!first) out.push_back(',');
    first = false;
    // This member opens the object and is written even when null, so each later one, optional or
    // not, can start with a comma.
    text("{\"callbackError\":", r.callback_error);
    text(",\"callbackResult\":", r.callback_result);
    out.append(",\"createdAt\":").append(std::to_string(r.created_at));
    // The optional members are left out when absent, unlike the ones passed to text()
    // unconditionally, which become null.
    if (r.cups_job_id) out.append(",\"cupsJobId\":").append(std::to_string(*r.cups_job_id));
    if (r.cups_server) text(",\"cupsServer\":", r.cups_server);
    text(",\"errorCode\":", r.error_code);
    text(",\"id\":", r.id);
    // The same masking as in history_item(); the full address must not reach the list.
    text(",\"ip\":", r.ip ? std::optional<std::string>(mask_address(*r.ip)) : std::nullopt);
    // outcomeAt sits between outcome and outcomeReasons to keep the member order. Without an
    // outcome the reasons are left out, and a time stored alone is still written by the branch
    // below.
    if (r.outcome) {
      text(",\"outcome\":", r.outcome);
      if (r.outcome_at) out.append(",\"outcomeAt\":").append(std::to_string(*r.outcome_at));
      out.append(",\"outcomeReasons\":[");
      for (std::size_t i = 0; i < r.outcome_reasons.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, r.outcome_reasons[i]);
      }
      out.push_back(']');
    } else if (r.outcome_at) {
      out.append(",\"outcomeAt\":").append(std::to_string(*r.outcome_at));
    }
    if (r.pages_printed) out.append(",\"pagesPrinted\":").append(std::to_string(*r.pages_printed));
    text(",\"platform\":", r.platform);
    text(",\"printError\":", r.print_error);
    text(",\"printResult\":", r.print_result);
    out.push_back('}');
  }
  // The total is the page's own figure, not the number of items written. An empty page with total
  // 0 comes out as {"items":[],"total":0}.
  out.append("],\"total\":").append(std::to_string(page.total)).push_back('}');
  return out;
}

// Builds on the list item and adds the rest. The key ID and both URLs are masked here, the address
// already in history_item(); a new field that needs masking also needs an entry in
// revealable_field() if the page is to show it in full.
json history_detail(const HistoryRecord& r) {
  json detail = history_item(r);
  detail["keyId"] = masked(r.key_id, mask_secret);
  detail["url"] = text_or_null(mask_url(r.url));
  detail["callbackUrl"] = text_or_null(mask_url(r.callback_url));
  detail["encrypted"] = r.encrypted;
  detail["printerName"] = text_or_null(r.printer_name);
  detail["copies"] = r.copies ? json(*r.copies) : json(nullptr);
  detail["pageSize"] = text_or_null(r.page_size);
  detail["duplex"] = text_or_null(r.duplex);
  detail["color"] = text_or_null(r.color);
  detail["orientation"] = text_or_null(r.orientation);
  detail["resolution"] = text_or_null(r.resolution);
  detail["externalId"] = text_or_null(r.external_id);
  return detail;
}

// The history fields a live page may see in full; null for any other name.
const std::optional<std::string>* revealable_field(const HistoryRecord& r, std::string_view name) {
  // These four names are the ones sent masked elsewhere. The result points into the record, so the
  // record must outlive it. A null pointer means the name is refused, while a pointer to an empty
  // optional means the field is allowed but has no value.
  if (name == "keyId") return &r.key_id;
  if (name == "url") return &r.url;
  if (name == "callbackUrl") return &r.callback_url;
  if (name == "ip") return &r.ip;
  return nullptr;
}

// The body's "label", or the refusal for a body of the wrong shape.
std::variant<std::string, ReadRefusal> read_label(const Request& req) {
  // Checks the shape alone: {"label":5} is refused here, but an empty string passes and is left to
  // the callers' check_label(). The label is the first alternative of the variant, which callers
  // read with std::get<0>.
  auto body = read_json_body(req);
  if (auto* r = std::get_if<ReadRefusal>(&body)) return *r;
  const auto& j = std::get<json>(body);
  if (!j.is_object()) return wrong_shape("expected an object");
  auto it = j.find("label");
  if (it == j.end()) return wrong_shape("missing field `label`");
  if (!it->is_string()) return wrong_shape("invalid type for `label`, expected a string");
  return it->get<std::string>();
}

// Returns a copy, so jobs and agent calls can own the text. A name the route lacks gives an empty
// string.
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


// Handlers run long after this function returns, so they capture shared pointers and copies by
// value. A coroutine lambda's captures live in the lambda object, not in the coroutine frame: the
// router must keep the handlers alive while they run, and the request and parameters, passed by
// reference, must last until the reply.
Router build_api_routes(std::shared_ptr<Publisher> publisher, std::shared_ptr<SessionState> session,
                        ApiStores stores, StreamTiming stream_timing) {
  Router r;
  auto history = stores.history;
  auto agent = stores.agent;
  const SecretStores secrets = stores.secrets;
  // A raw pointer, which the handlers dereference on each use: the pool must outlive the router.
  quireline::BlockingPool* pool = stores.pool;
  using P = const PathParams&;

  // Decided once, while the routes are built. A printer source that appears later does not add the
  // route.
  if (publisher->has_printer_source()) {
    r.add(http::verb::post, "/api/printers/refresh", [publisher](const Request& req, P) -> Async<Reply> {
      co_await publisher->publish_printers();
      co_return answer(http::status::no_content, req);
    });
  }
  // Without an agent none of these routes is registered, so the handlers inside can use the
  // pointer unchecked.
  if (agent) {
    r.add(http::verb::get, "/api/printers/{name}/capabilities", [agent](const Request& req, P p) -> Async<Reply> {
      auto fetch = agent->printer_capabilities(param(p, "name"));
      auto caps = co_await std::move(fetch);
      if (!caps) co_return answer(http::status::internal_server_error, req);
      co_return Reply{json_response(http::status::ok, req, std::move(*caps)), {}};
    });
    r.add(http::verb::get, "/api/printers/state", [agent](const Request& req, P) -> Async<Reply> {
      auto reading = agent->printer_states();
      auto states = co_await std::move(reading);
      if (!states) co_return answer(http::status::internal_server_error, req);
      co_return Reply{json_response(http::status::ok, req, std::move(*states)), {}};
    });
    r.add(http::verb::post, "/api/printers/{name}/test-page", [agent](const Request& req, P p) -> Async<Reply> {
      auto printing = agent->print_test_page(param(p, "name"));
      auto started = co_await std::move(printing);
      if (!started) co_return answer(http::status::internal_server_error, req);
      // The result has two layers: a failed call gives 500, a success without an ID means no such
      // printer and gives 404, and an ID gives 202 with that ID in the body.
      if (!*started) co_return answer(http::status::not_found, req);
      co_return Reply{json_response(http::status::accepted, req, json{{"id", **started}}.dump()), {}};
    });
    r.add(http::verb::post, "/api/history/{id}/cancel", [agent](const Request& req, P p) -> Async<Reply> {
      auto cancelling = agent->cancel_job(param(p, "id"));
      auto answered = co_await std::move(cancelling);
      switch (answered) {
        case AgentControl::CancelAnswer::Sent: co_return answer(http::status::no_content, req);
        case AgentControl::CancelAnswer::NotAtPrinter: co_return answer(http::status::conflict, req);
        case AgentControl::CancelAnswer::UnknownRecord: co_return answer(http::status::not_found, req);
        // Failed shares the 500 below, which also ends the coroutine with a reply for a value
        // outside the enumeration.
        case AgentControl::CancelAnswer::Failed: break;
      }
      co_return answer(http::status::internal_server_error, req);
    });
    r.add(http::verb::post, "/api/host/refresh", [agent](const Request& req, P) -> Async<Reply> {
      auto done = co_await agent->refresh_host();
      co_return answer(done ? http::status::no_content : http::status::internal_server_error, req);
    });
    r.add(http::verb::post, "/api/host/receiving", [agent](const Request& req, P) -> Async<Reply> {
      auto body = read_json_body(req);
      if (auto* refusal = std::get_if<ReadRefusal>(&body)) co_return refused(req, *refusal);
      const auto& j = std::get<json>(body);
      if (!j.is_object()) co_return refused(req, wrong_shape("expected an object"));
      auto it = j.find("receiving");
      if (it == j.end()) co_return refused(req, wrong_shape("missing field `receiving`"));
      // Accepts a JSON boolean alone: 1 or "true" is refused rather than converted.
      if (!it->is_boolean()) co_return refused(req, wrong_shape("invalid type for `receiving`, expected a boolean"));
      co_await agent->set_receiving(it->get<bool>());
      co_return answer(http::status::no_content, req);
    });
  }
  r.add(http::verb::post, "/api/host/rotate-key", [secrets, pool, publisher](const Request& req, P) -> Async<Reply> {
    // The job holds its own copy of the stores because it runs on a pool thread, apart from this
    // coroutine.
    auto job = [secrets] { return rotate_device_key(secrets); };
    auto task = run_blocking(*pool, std::move(job));
    auto rotated = co_await std::move(task);
    if (!rotated) co_return answer(http::status::internal_server_error, req);
    // Reached only after a successful rotation, so a failure announces no change.
    co_await publisher->publish_host();
    co_return answer(http::status::no_content, req);
  });

  r.add(http::verb::get, "/api/credentials/search", [secrets, pool](const Request& req, P) -> Async<Reply> {
    auto query = read_query(req);
    if (auto* refusal = std::get_if<ReadRefusal>(&query)) co_return refused(req, *refusal);
    auto& fields = std::get<0>(query);
    auto q = fields.find("q");
    // Only a missing q is refused; the text itself goes to the search unchecked.
    if (q == fields.end()) co_return refused(req, bad_query("missing field `q`"));
    auto job = [secrets, text = q->second] { return search_entries(secrets, text); };
    auto task = run_blocking(*pool, std::move(job));
    auto found = co_await std::move(task);
    if (!found) co_return answer(http::status::internal_server_error, req);
    auto entries = std::move(*found);
    // Printers in byte order of their names, each printer's entries in stored order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CredEntry& a, const CredEntry& c) { return a.printer < c.printer; });
    json list = json::array();
    for (const auto& e : entries) {
      // The ID is masked but the handle is sent whole, because the page sends it back to relabel,
      // delete or reveal this entry.
      list.push_back({{"printer", e.printer}, {"id", mask_secret(e.id)}, {"handle", e.handle},
                      {"label", e.label}, {"createdAt", e.created_at}});
    }
    co_return answer_json(req, list);
  });
  // Shared by the three routes that change credentials, each of which holds its own copy and
  // awaits it to the end. The agent is tested here because these routes exist without one too. The
  // printer map is reloaded before the printers are published.
  auto after_credential_change = [agent, publisher]() -> Async<void> {
    if (agent) co_await agent->reload_printer_ids();
    co_await publisher->publish_printers();
  };
  r.add(http::verb::post, "/api/credentials/{name}",
        [secrets, pool, after_credential_change](const Request& req, P p) -> Async<Reply> {
          auto label = read_label(req);
          if (auto* refusal = std::get_if<ReadRefusal>(&label)) co_return refused(req, *refusal);
          // A well-formed body with an unacceptable label gets a bare 400, before any job is
          // queued, so the store is untouched.
          if (!check_label(std::get<0>(label))) co_return answer(http::status::bad_request, req);
          auto job = [secrets, printer = param(p, "name"), text = std::get<0>(label)] {
            return create_entry(secrets, printer, text);
          };
          auto task = run_blocking(*pool, std::move(job));
          auto made = co_await std::move(task);
          // A failed write returns before the reload and the publishing, here and in the two
          // routes below.
          if (!made) co_return answer(http::status::internal_server_error, req);
          co_await after_credential_change();
          co_return answer(http::status::no_content, req);
        });
  r.add(http::verb::put, "/api/credentials/{name}/{handle}",
        [secrets, pool, after_credential_change](const Request& req, P p) -> Async<Reply> {
          auto label = read_label(req);
          if (auto* refusal = std::get_if<ReadRefusal>(&label)) co_return refused(req, *refusal);
          if (!check_label(std::get<0>(label))) co_return answer(http::status::bad_request, req);
          // The job owns copies of both path parts and the label, so it does not depend on the
          // request while it runs on the pool.
          auto job = [secrets, printer = param(p, "name"), handle = param(p, "handle"), text = std::get<0>(label)] {
            return relabel_entry(secrets, printer, handle, text);
          };
          auto task = run_blocking(*pool, std::move(job));
          auto done = co_await std::move(task);
          if (!done) co_return answer(http::status::internal_server_error, req);
          co_await after_credential_change();
          co_return answer(http::status::no_content, req);
        });
  r.add(http::verb::delete_, "/api/credentials/{name}/{handle}",
        [secrets, pool, after_credential_change](const Request& req, P p) -> Async<Reply> {
          // The path names the entry completely, so no body is read.
          auto job = [secrets, printer = param(p, "name"), handle = param(p, "handle")] {
            return delete_entry(secrets, printer, handle);
          };
          auto task = run_blocking(*pool, std::move(job));
          auto done = co_await std::move(task);
          if (!done) co_return answer(http::status::internal_server_error, req);
          co_await after_credential_change();
          co_return answer(http::status::no_content, req);
        });

  r.add(http::verb::get, "/api/history", [history](const Request& req, P) -> Async<Reply> {
    auto query = read_query(req);
    if (auto* refusal = std::get_if<ReadRefusal>(&query)) co_return refused(req, *refusal);
    auto& fields = std::get<0>(query);
    HistoryQuery hq;
    // An absent parameter gives nullopt, which leaves that filter unset.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = fields.find(key);
      return it == fields.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    hq.q = text("q");
    hq.print_result = text("print_result");
    hq.callback_result = text("callback_result");
    hq.outcome = text("outcome");
    // The pointers let one loop fill both members. An absent parameter keeps the default from
    // HistoryQuery. With limit=20 and an offset that does not parse, limit is set first, then the
    // request is refused with a message naming offset, and no query runs.
    for (auto [key, target] : {std::pair{"limit", &hq.limit}, std::pair{"offset", &hq.offset}}) {
      if (auto value = text(key)) {
        auto number = parse_unsigned(*value);
        if (!number) co_return refused(req, bad_query(std::string(key) + ": invalid digit found in string"));
        *target = *number;
      }
    }
    // An unreadable history shows as an empty one.
    auto query_task = history->query_records(std::move(hq));
    auto page = co_await std::move(query_task);
    co_return Reply{json_response(http::status::ok, req, history_list_json(page)), {}};
  });
  r.add(http::verb::delete_, "/api/history", [history, publisher](const Request& req, P) -> Async<Reply> {
    // Awaited before the summary is published, so the page gets the figures from after the
    // removal.
    auto removed = co_await history->clear_finished();
    if (!removed) co_return answer(http::status::internal_server_error, req);
    co_await publisher->publish_summary();
    co_return answer(http::status::no_content, req);
  });
  r.add(http::verb::get, "/api/history/{id}", [history](const Request& req, P p) -> Async<Reply> {
    auto load = history->load_record(param(p, "id"));
    auto record = co_await std::move(load);
    if (!record) co_return answer(http::status::internal_server_error, req);
    // A failed read was answered with 500 above; a read that worked but found no record is a 404.
    if (!*record) co_return answer(http::status::not_found, req);
    co_return answer_json(req, history_detail(**record));
  });

  // Returns one stored value in full as {"value":…}. The body's kind selects the source: a
  // credential by printer and handle, a history record by ID and field, or the host's keys by
  // field.
  r.add(http::verb::post, "/api/reveal", [history, secrets, pool, session](const Request& req, P) -> Async<Reply> {
    auto body = read_json_body(req);
    if (auto* refusal = std::get_if<ReadRefusal>(&body)) co_return refused(req, *refusal);
    const auto& j = std::get<json>(body);
    if (!j.is_object()) co_return refused(req, wrong_shape("expected an object"));
    // Values leave in full only to a page that is live now.
    if (!live_page(*session, quireline::now_ms())) co_return answer(http::status::forbidden, req);
    // One reply for a missing member, an unknown kind or field, an absent entry and a failed read
    // alike, so the status does not tell them apart.
    const auto fail = answer(http::status::internal_server_error, req);
    auto kind = text_member(j, "kind").value_or("");
    json value;
    if (kind == "credential") {
      auto printer = text_member(j, "printer");
      auto handle = text_member(j, "handle");
      if (!printer || !handle) co_return fail;
      auto job = [secrets, handle = *handle] { return read_entry(secrets, handle); };
      auto task = run_blocking(*pool, std::move(job));
      auto found = co_await std::move(task);
      // The handle alone finds the entry; comparing the printer makes a handle sent with another
      // printer's name fail.
      if (!found || !*found || (*found)->printer != *printer) co_return fail;
      value = (*found)->id;
    } else if (kind == "history") {
      auto id = text_member(j, "id");
      auto field = text_member(j, "field");
      if (!id || !field) co_return fail;
      auto load = history->load_record(*id);
      auto record = co_await std::move(load);
      if (!record || !*record) co_return fail;
      // The pointer leads into record, which stays in scope until the value is copied out. An
      // allowed field with nothing stored succeeds and answers null.
      const auto* stored = revealable_field(**record, *field);
      if (!stored) co_return fail;
      value = text_or_null(*stored);
    } else if (kind == "host") {
      auto field = text_member(j, "field");
      if (!field) co_return fail;
      // Checked before the keys are read, which also lets the choice below treat what is not
      // host_id as public_key.
      if (*field != "host_id" && *field != "public_key") co_return fail;
      auto job = [secrets] { return get_host_keys(secrets); };
      auto task = run_blocking(*pool, std::move(job));
      auto keys = co_await std::move(task);
      if (!keys) co_return fail;
      value = *field == "host_id" ? keys->host_id : keys->public_key;
    } else {
      co_return fail;
    }
    co_return answer_json(req, json{{"value", std::move(value)}});
  });

  // Given the same session object that the reveal route tests for a live page, so both must be
  // built from one session.
  r.add(http::verb::get, "/api/events", event_stream_handler(publisher, session, stream_timing));

  r.add(http::verb::post, "/api/env/refresh", [publisher](const Request& req, P) -> Async<Reply> {
    // The run is awaited first, so what is published next comes after it has finished.
    co_await publisher->env().run();
    co_await publisher->publish_env();
    co_return answer(http::status::no_content, req);
  });
  return r;
}

}  // namespace lumaquill::web
