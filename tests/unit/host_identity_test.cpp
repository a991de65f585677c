/*
 * Checks how a host gets its stored identifier and key pair, how the relay endpoint is picked from
 * environment values, and how both end up in the status JSON. The host tests work on secret stores
 * opened over a temporary directory, and several plant or remove credentials directly before
 * calling the code under test. The status tests build on that fixture and run a coroutine to
 * completion on a local io_context. Tests that set process environment variables unset them again,
 * since later tests in the same process would see them.
 */
#include "app/host_identity.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "harness/secret_backends.h"
#include "harness/temp_dir.h"

namespace lumaquill {
namespace {

using test::TempDir;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { stores_ = open_secret_stores(test::fresh_test_backend(dir_.path() / "Lumaquill")); }

  std::string host_id() {
    // An EXPECT is used because ASSERT macros need a void function; a failure therefore comes back
    // as an empty string and the calling test carries on.
    auto id = get_host_id(stores_);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.ok() ? *id : std::string();
  }

  // Declared before stores_, so it is destroyed after the stores whose backend path lies inside
  // it.
  TempDir dir_;
  SecretStores stores_;
};

TEST_F(HostTest, IdentifierIsMadeOnceAndStoredAsPlainText) {
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  // The vector already has its four elements and never grows, so each thread writes through a
  // stable reference to its own string. They are read only after the joins.
  for (auto& id : ids) threads.emplace_back([&] { id = host_id(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{64}"))) << ids[0];
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]) << "simultaneous first calls make one identifier";
  EXPECT_EQ(host_id(), ids[0]);
  auto stored = stores_.credentials->read("Device.Lumaquill");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), ids[0]);

  // Removed by hand: the next call makes a new one.
  ASSERT_TRUE(stores_.credentials->remove("Device.Lumaquill").ok());
  std::string renewed = host_id();
  EXPECT_EQ(renewed.size(), 64u);
  // A repeat of the old value would mean it survived somewhere other than the credential, or is
  // derived from something fixed.
  EXPECT_NE(renewed, ids[0]);
}

TEST_F(HostTest, DamagedIdentifierIsReportedAndKept) {
  // 0xC3 opens a two-byte UTF-8 sequence and needs a second byte from 0x80 to 0xBF; 0x28 is
  // outside that range, so decoding must fail.
  const Bytes damaged = {'a', 0xC3, 0x28, 'b'};
  ASSERT_TRUE(stores_.credentials->write("Device.Lumaquill", "Device", damaged).ok());
  // The second pass would catch a first call that reported the error but quietly replaced the
  // value.
  for (int call = 0; call < 2; ++call) {
    auto id = get_host_id(stores_);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "host_id is not valid UTF-8");
  }
  EXPECT_EQ(**stores_.credentials->read("Device.Lumaquill"), damaged);
  auto keys = get_host_keys(stores_);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), "host_id is not valid UTF-8");
}

TEST_F(HostTest, FirstHostKeysCreateBothCredentials) {
  auto keys = get_host_keys(stores_);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_EQ(keys->host_id.size(), 64u);
  EXPECT_EQ(keys->public_key.size(), 392u);
  auto names = stores_.credentials->list_names("");
  ASSERT_TRUE(names.ok());
  // Sorting keeps the comparison independent of the order in which the backend lists names.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"Device.Lumaquill", "Key.Lumaquill"}));
}

TEST_F(HostTest, UnreadableDeviceKeyFailsTheHostKeys) {
  ASSERT_TRUE(stores_.credentials->write("Key.Lumaquill", "Key", Bytes{1, 2, 3}).ok());
  auto keys = get_host_keys(stores_);
  ASSERT_FALSE(keys.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(keys.error().rfind("CryptUnprotectData failed: ", 0), 0u) << keys.error();
}

TEST(RelayEndpointTest, ChoosesByOverrideThenRegionalLocale) {
  const std::string cn = LUMAQUILL_RELAY_URL_CN;
  const std::string other = LUMAQUILL_RELAY_URL_DEFAULT;
  struct Case {
    std::string what;
    RelayVariables env;
    std::string expected;
  };
  // The RelayVariables values are, in order, the override, LC_ALL, a regional setting and LANG.
  // The first non-empty locale decides, and only its territory counts: en_CN selects the CN relay,
  // while zh_TW and bare zh do not. With de_DE in the regional slot and zh_CN in LANG, the
  // regional value wins and gives the default relay.
  const std::vector<Case> cases = {
      {"nothing set", {}, other},
      {"LANG zh_CN", {std::nullopt, std::nullopt, std::nullopt, "zh_CN.UTF-8"}, cn},
      {"LANG en_CN", {std::nullopt, std::nullopt, std::nullopt, "en_CN"}, cn},
      {"LANG zh_TW", {std::nullopt, std::nullopt, std::nullopt, "zh_TW.UTF-8"}, other},
      {"LANG zh (no territory)", {std::nullopt, std::nullopt, std::nullopt, "zh"}, other},
      {"LANG C", {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8"}, other},
      {"modifier after territory", {std::nullopt, std::nullopt, std::nullopt, "zh_CN@pinyin"}, cn},
      {"region CN under an English interface", {std::nullopt, std::nullopt, "zh_CN.UTF-8", "en_US.UTF-8"}, cn},
      {"Chinese interface in another region", {std::nullopt, std::nullopt, "de_DE.UTF-8", "zh_CN.UTF-8"}, other},
      {"LC_ALL beats the rest", {std::nullopt, "en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8"}, other},
      {"LC_ALL names CN", {std::nullopt, "zh_CN.GB18030", "en_US.UTF-8", std::nullopt}, cn},
      {"empty LC_ALL is unset", {std::nullopt, "", "zh_CN.UTF-8", std::nullopt}, cn},
      {"override beats the locale", {"http://127.0.0.1:8090", std::nullopt, std::nullopt, "zh_CN.UTF-8"},
       "http://127.0.0.1:8090"},
      {"override loses its trailing slash", {"https://relay.example.org/", std::nullopt, std::nullopt, std::nullopt},
       "https://relay.example.org"},
      {"empty override is unset", {"", std::nullopt, std::nullopt, "zh_CN.UTF-8"}, cn},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_endpoint(c.env), c.expected) << c.what;
}

TEST(RelayEndpointTest, ReadsTheProcessEnvironment) {
  ::setenv("LUMAQUILL_RELAY_URL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(relay_endpoint(), "http://127.0.0.1:1");
  ::unsetenv("LUMAQUILL_RELAY_URL");
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  // The override had to be unset first, as it would win; LC_ALL then outranks whatever locale the
  // machine running the test has.
  EXPECT_EQ(relay_endpoint(), LUMAQUILL_RELAY_URL_CN);
  ::unsetenv("LC_ALL");
}

TEST(HostStatusTest, MembersInKeyOrder) {
  HostStatus status{"https://relay", "0123...cdef", "MIIBIjAN...IDAQAB", false};
  // The comparison is on exact text, so it fixes alphabetical member order and the absence of
  // whitespace. The version is not among the four values passed in, yet must appear.
  EXPECT_EQ(host_status_json(status),
            "{\"endpoint\":\"https://relay\",\"host_id\":\"0123...cdef\",\"public_key\":\"MIIBIjAN...IDAQAB\","
            "\"receiving\":false,\"version\":\"0.5.4.201\"}");
}

// Keeps the first four characters in brackets, so "MIIBIjAN" becomes "[MIIB]"; shorter text is
// kept whole.
std::string bracket_mask(std::string_view text) { return "[" + std::string(text.substr(0, 4)) + "]"; }

class HostStatusBuildTest : public HostTest {
 protected:
  quireline::Result<std::string> build(bool receiving) {
    boost::asio::io_context io;
    auto state = create_app_state(io.get_executor());
    auto& pool = quireline::BlockingPool::install(io, 2);
    std::optional<quireline::Result<std::string>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          {
            // The inner scope releases the guard before the status is built, so a builder that
            // locks the same state is not blocked by it.
            auto locked = co_await state->lock();
            locked->receiving = receiving;
          }
          result.emplace(co_await build_host_status(state, pool, stores_, &bracket_mask));
        },
        boost::asio::detached);
    io.run();
    // run() returns once no work is left. An exception in the coroutine is dropped by detached, so
    // it too shows up here as an empty result.
    if (!result) return quireline::Err("the status task did not finish");
    return *result;
  }
};

TEST_F(HostStatusBuildTest, CarriesMaskedKeysTheSwitchAndTheVersion) {
  ::setenv("LUMAQUILL_RELAY_URL", "http://127.0.0.1:8090", 1);
  // The result is held until the variable is unset, because a failing ASSERT returns from the test
  // at once.
  auto status = build(false);
  ::unsetenv("LUMAQUILL_RELAY_URL");
  ASSERT_TRUE(status.ok()) << status.error();
  auto keys = get_host_keys(stores_);
  ASSERT_TRUE(keys.ok());
  // The key prefix can be a literal: "MIIB" is base64 for the bytes 30 82 01, which open the DER
  // encoding. The identifier differs per store, so its prefix is read back.
  EXPECT_EQ(*status, "{\"endpoint\":\"http://127.0.0.1:8090\",\"host_id\":\"[" + keys->host_id.substr(0, 4) +
                         "]\",\"public_key\":\"[MIIB]\",\"receiving\":false,\"version\":\"0.5.4.201\"}");
  auto on = build(true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(nlohmann::json::parse(*on)["receiving"].get<bool>());
}

TEST_F(HostStatusBuildTest, KeyFailureBuildsNoStatus) {
  // 0xFF cannot occur anywhere in UTF-8, so the identifier fails to decode and its error must come
  // through the status builder unchanged.
  ASSERT_TRUE(stores_.credentials->write("Device.Lumaquill", "Device", Bytes{0xFF}).ok());
  auto status = build(true);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "host_id is not valid UTF-8");
}

}  // namespace
}  // namespace lumaquill
