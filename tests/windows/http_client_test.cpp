// The HTTP client on Windows (libcurl over the cross-built OpenSSL) against servers on the Linux
// side of the check: plain HTTP answers, and TLS refuses a certificate nobody vouches for.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace quireline
