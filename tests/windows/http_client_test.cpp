// The HTTP client on Windows (libcurl over the cross-built OpenSSL) against servers on the Linux
// side of the check: plain HTTP answers, TLS refuses a certificate nobody vouches for, and the
// system's certificate store is what the client trusts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quireline_ext/platform/system_trust.h"

#include "quireline_kit/http_client.h"

namespace quireline {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

TEST(HttpClient, FetchesOverHttpAndRefusesAnUntrustedCertificate) {
  auto http = env("LUMAQUILL_TEST_HTTP_URL");
  auto https = env("LUMAQUILL_TEST_HTTPS_URL");
  if (!http || !https) GTEST_SKIP() << "needs the servers of windows-check.sh";
  HttpClient client;

  HttpRequest plain;
  plain.url = *http;
  auto got = client.send(plain, 1 << 20);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, "lumaquill fixture\n");

  HttpRequest secure;
  secure.url = *https;
  auto refused = client.send(secure, 1 << 20);
  ASSERT_FALSE(refused.ok()) << "a self-signed certificate was accepted";
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

// The client loads the system's certificate store into OpenSSL (libcurl's CURLSSLOPT_NATIVE_CA,
// and the relay's TLS context from system_root_certificates()). Wine fills the root store from
// the host's CA bundle and keeps nothing added to it, so here the store can only be read: that a
// certificate added to it is then trusted shows only on Windows.
TEST(HttpClient, ReadsTheSystemsRootStore) {
  EXPECT_TRUE(curl_needs_native_ca());
  auto roots = system_root_certificates();
  ASSERT_FALSE(roots.empty()) << "the root store is empty";
  for (const auto& der : roots) {
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(der[0], 0x30) << "not a DER certificate";  // a SEQUENCE
  }
}

}  // namespace
}  // namespace quireline
