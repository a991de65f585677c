// The certificate authorities the user's system trusts, for the TLS clients (downloads,
// callbacks, the relay), which all verify with OpenSSL.
//
// On Linux OpenSSL finds them by itself (the system's CA bundle, set_default_verify_paths). On
// Windows they live in the system's certificate store, which OpenSSL does not read: a client
// there must load them from the store.
#pragma once

#include <cstdint>
#include <vector>

namespace quireline {

// Whether libcurl must be told to load the system's store itself (CURLSSLOPT_NATIVE_CA).
bool curl_needs_native_ca();

// The trusted root certificates of the system's store (DER), for an OpenSSL context beside the
// default verify paths; empty where OpenSSL finds them by itself. Blocking (reads the store).
std::vector<std::vector<std::uint8_t>> system_root_certificates();

}  // namespace quireline
