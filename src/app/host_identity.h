// Host identity: the installation's identifier, the relay address it works with, and the
// host status the management page shows (identifier, public key, relay, receiving, version).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "quireline_kit/async/blocking_pool.h"
#include "store/credential_store.h"
#include "quireline_ext/utils/result.h"

namespace lumaquill {

// The host identifier: 64 lowercase hex digits (32 random bytes), made on first use and kept
// in the credential "Device.Lumaquill" (user "Device") as plain text. A stored value that is
// not UTF-8 is reported ("host_id is not valid UTF-8"), never replaced. Runs under the key
// lock, so two first calls make one identifier. Blocks: call from the blocking pool.
quireline::Result<std::string> get_host_id(const SecretStores& stores);

struct HostKeys {
  std::string host_id;
  std::string public_key;  // the device key's public key text
};

// get_host_id, then get_public_key (which makes the device key on first use); the first
// failure is returned. Blocks: call from the blocking pool.
quireline::Result<HostKeys> get_host_keys(const SecretStores& stores);

// What the relay choice reads from the environment.
struct RelayVariables {
  std::optional<std::string> relay_url;    // LUMAQUILL_RELAY_URL
  std::optional<std::string> lc_all;       // LC_ALL
  std::optional<std::string> lc_monetary;  // LC_MONETARY
  std::optional<std::string> lang;         // LANG

  static RelayVariables current();
};

// The relay base address: LUMAQUILL_RELAY_URL when set and not empty (self-hosted relays,
// tests), else the built-in address for the territory CN when the user's regional locale
// names that territory, else the built-in address for everyone else. The regional locale is
// that of LC_MONETARY with the usual precedence (LC_ALL, then LC_MONETARY, then LANG): desktops
// set it from the user's region ("Formats"), not from the language of the interface, which is
// the closest thing to a user's nation here. Trailing slashes are dropped.
std::string relay_endpoint(const RelayVariables& env);
std::string relay_endpoint();

// The host status object of the page's settings card. Members in byte order of their keys:
// endpoint, host_id, public_key, receiving, version.
struct HostStatus {
  std::string endpoint;
  std::string host_id;     // already masked
  std::string public_key;  // already masked
  bool receiving = true;
  std::string version = LUMAQUILL_VERSION;
};
std::string host_status_json(const HostStatus& status);

// The mask the status applies to the identifier and the public key (the management server's
// mask_secret).
using SecretMask = std::string (*)(std::string_view);

// Reads the host keys on the blocking pool, then the receiving switch under the state's mutex,
// and returns the compact status JSON with the identifier and key masked. A key failure is
// returned and no status is built.
boost::asio::awaitable<quireline::Result<std::string>> build_host_status(std::shared_ptr<AppState> state,
                                                                         quireline::BlockingPool& pool,
                                                                         SecretStores stores, SecretMask mask);

}  // namespace lumaquill
