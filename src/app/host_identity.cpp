/*
 * Supplies the installation's identity and relay address and folds them into the status JSON. The
 * identifier is read from the credential store, or made and stored there; the public key follows,
 * and a failure of either ends the chain. The relay address is worked out from the environment on
 * each call, not taken from the shared state. build_host_status does the store work on the
 * blocking pool first and takes the state's lock only afterwards, for one flag.
 */
#include "app/host_identity.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "store/device_key.h"
#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/random.h"

namespace lumaquill {
namespace {

using quireline::Err;

constexpr std::string_view kHostIdUser = "Device";

// "language[_territory][.codeset][@modifier]" -> territory, or empty.
std::string territory_of(std::string_view locale) {
  std::size_t start = locale.find('_');
  if (start == std::string_view::npos) return {};
  std::string_view rest = locale.substr(start + 1);
  // With no codeset or modifier the search gives npos and the whole rest is kept.
  // "de_AT.UTF-8@euro" gives "AT"; "C.UTF-8" has no underscore and has already returned empty.
  std::string territory(rest.substr(0, rest.find_first_of(".@")));
  for (char& c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return territory;
}

// POSIX precedence for one category: the first of these that is set and not empty.
std::string regional_locale(const RelayVariables& env) {
  // An empty variable counts as unset: with LC_ALL="", LC_MONETARY="zh_CN.UTF-8" and
  // LANG="en_US.UTF-8" the second decides, and the territory is CN.
  for (const auto* value : {&env.lc_all, &env.lc_monetary, &env.lang}) {
    if (*value && !(*value)->empty()) return **value;
  }
  return {};
}

}  // namespace

quireline::Result<std::string> get_host_id(const SecretStores& stores) {
  std::lock_guard<std::mutex> lock(key_lock());
  auto stored = stores.credentials->read(kHostIdTarget);
  // A failed read must end here. Treating it like an absent credential would go on to write a new
  // identifier over one that may still be stored.
  if (!stored.ok()) return Err(stored.error());
  if (*stored) {
    std::string text((*stored)->begin(), (*stored)->end());
    if (!quireline::is_valid_utf8(text)) return Err("host_id is not valid UTF-8");
    return text;
  }
  std::string host_id = quireline::random_hex(32);
  auto written = stores.credentials->write(kHostIdTarget, kHostIdUser, Bytes(host_id.begin(), host_id.end()));
  // The identifier is given out only once it is stored; otherwise the caller would use one that
  // the next call could not find.
  if (!written.ok()) return Err(written.error());
  return host_id;
}

quireline::Result<HostKeys> get_host_keys(const SecretStores& stores) {
  auto host_id = get_host_id(stores);
  if (!host_id.ok()) return Err(host_id.error());
  auto public_key = get_public_key(stores);
  if (!public_key.ok()) return Err(public_key.error());
  return HostKeys{std::move(*host_id), std::move(*public_key)};
}

RelayVariables RelayVariables::current() {
  return RelayVariables{quireline::env_var("LUMAQUILL_RELAY_URL"), quireline::env_var("LC_ALL"),
                          quireline::env_var("LC_MONETARY"), quireline::env_var("LANG")};
}

std::string relay_endpoint(const RelayVariables& env) {
  std::string endpoint;
  if (env.relay_url && !env.relay_url->empty()) {
    endpoint = *env.relay_url;
  } else {
    // The territory is already in upper case, so "zh_cn" matches too. A locale without a
    // territory, or none at all, takes the default address.
    endpoint = territory_of(regional_locale(env)) == "CN" ? LUMAQUILL_RELAY_URL_CN : LUMAQUILL_RELAY_URL_DEFAULT;
  }
  // Paths are appended to the base address; "https://relay/" would give "//api/...".
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::string relay_endpoint() { return relay_endpoint(RelayVariables::current()); }

std::string host_status_json(const HostStatus& status) {
  // nlohmann::json keeps object members sorted by key, which is the order the page expects.
  nlohmann::json json;
  json["endpoint"] = status.endpoint;
  json["host_id"] = status.host_id;
  json["public_key"] = status.public_key;
  json["receiving"] = status.receiving;
  json["version"] = status.version;
  // The endpoint can come from the environment and hold any bytes. By default dump() throws on
  // invalid UTF-8; `replace` puts U+FFFD there instead. The indent of -1 keeps the JSON on one
  // line.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<quireline::Result<std::string>> build_host_status(std::shared_ptr<AppState> state,
                                                                         quireline::BlockingPool& pool,
                                                                         SecretStores stores, SecretMask mask) {
  // A named job, moved in: GCC 12 destroys a lambda temporary written inside a co_await
  // expression twice, which would drop the captured stores' reference counts once too often.
  auto read_keys = [stores] { return get_host_keys(stores); };
  auto keys = co_await quireline::run_blocking(pool, std::move(read_keys));
  if (!keys.ok()) co_return Err(keys.error());
  // The flag is copied out in a scope of its own, so the mutex is free again before the JSON is
  // built.
  bool receiving = true;
  {
    auto locked = co_await state->lock();
    receiving = locked->receiving;
  }
  HostStatus status;
  status.endpoint = relay_endpoint();
  // host_status_json writes the members as they stand, so the masking has to happen here.
  status.host_id = mask(keys->host_id);
  status.public_key = mask(keys->public_key);
  status.receiving = receiving;
  co_return host_status_json(status);
}

}  // namespace lumaquill
