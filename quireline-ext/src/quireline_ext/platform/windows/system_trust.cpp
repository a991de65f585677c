// The certificate store's "ROOT" store of the current user (which includes the machine's roots).
#include "quireline_ext/platform/system_trust.h"

#include <windows.h>
#include <wincrypt.h>

namespace quireline {

bool curl_needs_native_ca() { return true; }

// Returns DER copies that outlive the store. A store that cannot be opened gives an empty list,
// the same as an empty store.
std::vector<std::vector<std::uint8_t>> system_root_certificates() {
  std::vector<std::vector<std::uint8_t>> certificates;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certificates;
  // Each call frees the context passed in, so skipping an entry leaks nothing and no context is
  // left after the loop.
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING || cert->pbCertEncoded == nullptr) continue;
    certificates.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return certificates;
}

}  // namespace quireline
