// OpenSSL reads Debian's CA bundle (/etc/ssl/certs) by itself.
#include "quireline_ext/platform/system_trust.h"

namespace quireline {

bool curl_needs_native_ca() { return false; }

std::vector<std::vector<std::uint8_t>> system_root_certificates() { return {}; }

}  // namespace quireline
