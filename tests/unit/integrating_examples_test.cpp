// The envelope examples of docs/integrating.md (docs/examples/, Python with `cryptography` and
// Node.js with its built-in crypto) against the running agent, as a platform uses them: each
// encrypts a job to the public key the agent hands out, the message goes through the test relay,
// and the job prints with its options and calls back; after a key rotation a message sealed for
// the old key fails with "decrypt_failed", and one sealed for the new key prints again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "harness/agent_process.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/test_relay.h"
#include "harness/wait.h"

namespace lumaquill::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using json = nlohmann::json;

struct Example {
  const char* name;
  std::string program;  // the interpreter and the example's file
};

const Example kExamples[] = {
    {"python", "/usr/bin/python3 " LUMAQUILL_SOURCE_DIR "/docs/examples/encrypt_job.py"},
    {"node", "node " LUMAQUILL_SOURCE_DIR "/docs/examples/encrypt_job.mjs"},
};

// The relay message the example prints for the key and job (neither holds a single quote).
std::string run_example(const Example& example, const std::string& public_key, const json& job) {
  std::string command = example.program + " '" + public_key + "' '" + job.dump() + "'";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

class IntegratingExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure(); }

  void SetUp() override {
    server_.route("/doc.pdf", ok_route("application/pdf", read_file(write_sample_pdf(files_.path() / "doc.pdf", 1))));
    server_.route("/callback", status_route(200, "OK"));
    AgentOptions options;
    options.relay_url = relay_.endpoint();
    agent_.emplace(home_, options);
    ASSERT_TRUE(wait_until([&] { return !home_.pages().empty(); })) << "no page opened";
    auto page = parse_page_address(home_.pages()[0]);
    ASSERT_TRUE(page) << home_.pages()[0];
    page_ = *page;
    // An open page: the agent reveals keys and printer IDs only to a live one.
    stream_.emplace(page_.port, "/api/events?t=" + page_.token);
    ASSERT_EQ(stream_->status(), 200u);

    ASSERT_EQ(api_call(page_, http::verb::post, std::string("/api/credentials/") + PrivateCups::kColorQueue,
                       R"({"label":"Examples"})").result_int(), 204);
    ASSERT_TRUE(wait_until([&] {
      auto ids = relay_.client_ids();
      auto topics = ids.empty() ? std::set<std::string>{} : relay_.subscriptions_of(ids.back());
      if (topics.size() == 1) printer_id_ = *topics.begin();
      return !printer_id_.empty();
    })) << "the relay never got the printer ID";
  }

  std::string public_key() {
    auto answer = api_call(page_, http::verb::post, "/api/reveal", R"({"kind":"host","field":"public_key"})");
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    return json::parse(answer.body(), nullptr, false).value("value", "");
  }

  json job(const std::string& external_id) const {
    return {{"url", server_.url("/doc.pdf")}, {"copies", 2}, {"duplex", "Two-sided long edge"},
            {"id", external_id}, {"callbackUrl", server_.url("/callback")}};
  }

  // The callback body the platform got for the job, once it came.
  std::optional<json> callback_of(const std::string& external_id) const {
    for (const auto& r : server_.requests()) {
      auto body = json::parse(r.body, nullptr, false);
      if (r.target == "/callback" && body.is_object() && body.value("id", "") == external_id) return body;
    }
    return std::nullopt;
  }

  // The newest history record in full.
  json newest_record() const {
    auto items = json::parse(api_call(page_, http::verb::get, "/api/history?limit=1").body()).value("items", json::array());
    if (items.empty()) return json::object();
    return json::parse(api_call(page_, http::verb::get, "/api/history/" + items[0].value("id", "")).body());
  }

  TempDir files_;
  HttpTestServer server_;
  TestRelay relay_;
  AgentHome home_;
  std::optional<AgentProcess> agent_;
  PageAddress page_;
  std::optional<SseClient> stream_;
  std::string printer_id_;
};

TEST_F(IntegratingExamples, EachExamplesMessagePrintsEncryptedWithItsOptionsAndCallsBack) {
  const std::string key = public_key();
  ASSERT_EQ(key.size(), 392u) << key;
  for (const auto& example : kExamples) {
    SCOPED_TRACE(example.name);
    const std::string external_id = std::string("example-") + example.name;
    const std::string message = run_example(example, key, job(external_id));
    ASSERT_TRUE(json::parse(message, nullptr, false).contains("data")) << message;
    const size_t seen = PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size();
    ASSERT_EQ(relay_.publish(printer_id_, message), 1);

    ASSERT_TRUE(wait_until([&] { return callback_of(external_id).has_value(); }, 60s)) << "no callback";
    EXPECT_EQ(*callback_of(external_id), (json{{"id", external_id}, {"success", true}}));
    auto record = newest_record();
    EXPECT_EQ(record.value("externalId", json()), external_id) << record.dump();
    EXPECT_EQ(record.value("encrypted", false), true) << record.dump();
    EXPECT_EQ(record.value("printResult", json()), "success") << record.dump();
    auto printed = PrivateCups::shared().wait_for_job(PrivateCups::kColorQueue, seen);
    ASSERT_TRUE(printed) << "the printer got nothing";
    EXPECT_EQ(printed->attribute("copies"), "2");
    EXPECT_EQ(printed->attribute("sides"), "two-sided-long-edge");
  }
}

TEST_F(IntegratingExamples, AfterAKeyRotationOnlyMessagesForTheNewKeyDecrypt) {
  const auto& example = kExamples[0];
  const std::string old_message = run_example(example, public_key(), job("sealed-for-old-key"));
  ASSERT_EQ(api_call(page_, http::verb::post, "/api/host/rotate-key").result_int(), 204);

  ASSERT_EQ(relay_.publish(printer_id_, old_message), 1);
  json record;
  ASSERT_TRUE(wait_until([&] { return (record = newest_record()).value("errorCode", json()) == "decrypt_failed"; }))
      << record.dump();
  EXPECT_EQ(record.value("printResult", json()), "failed");
  EXPECT_EQ(record.value("externalId", json()), nullptr) << "the agent cannot know the id of a job it cannot read";

  const std::string new_message = run_example(example, public_key(), job("sealed-for-new-key"));
  ASSERT_EQ(relay_.publish(printer_id_, new_message), 1);
  ASSERT_TRUE(wait_until([&] { return callback_of("sealed-for-new-key").has_value(); }, 60s)) << "no callback";
  EXPECT_EQ(callback_of("sealed-for-new-key")->value("success", false), true);
  EXPECT_FALSE(callback_of("sealed-for-old-key")) << "a job nobody could read was called back";
}

// The guide quotes the examples: each quoted block is, word for word, in the file that runs.
TEST(IntegratingGuide, QuotesTheExamplesAsTheyRun) {
  const std::string guide = read_file(LUMAQUILL_SOURCE_DIR "/docs/integrating.md");
  const std::pair<std::string, std::string> quoted[] = {
      {"```python\n", LUMAQUILL_SOURCE_DIR "/docs/examples/encrypt_job.py"},
      {"```js\n", LUMAQUILL_SOURCE_DIR "/docs/examples/encrypt_job.mjs"},
  };
  for (const auto& [fence, file] : quoted) {
    SCOPED_TRACE(file);
    auto start = guide.find(fence);
    ASSERT_NE(start, std::string::npos) << "the guide quotes nothing of it";
    start += fence.size();
    const std::string block = guide.substr(start, guide.find("```", start) - start);
    EXPECT_NE(read_file(file).find(block), std::string::npos) << "quoted, but not in the file:\n" << block;
  }
}

}  // namespace
}  // namespace lumaquill::test
