// The world the page's browser suite runs in: a private CUPS with its virtual printers, the test
// relay, a loopback server with a document and a callback, and the real agent binary in a home
// of its own. The browser suite (web/tests/e2e) starts this program and drives it over
// stdin/stdout, one line each way, so the two need no port or address of their own to agree on:
//
//   out, once started:  {"page":"http://127.0.0.1:<port>/#<token>","relay":...,"documents":...}
//                       or {"error":"..."} and exit status 1
//   "topics"            -> {"topics":[printer IDs the agent's feed is subscribed to]}
//   "publish ID PATH"   -> {"delivered":n}: a job for printer ID whose document is PATH on the
//                          loopback server (a path it does not serve answers 404)
//   "printed QUEUE"     -> {"jobs":n}: documents the virtual printer behind QUEUE has received
//   "hook QUEUE SCRIPT" -> {"ok":b}: what QUEUE's printer does with each job from now on, a shell
//                          script (the rest of the line; "exit 1" aborts every job); no script
//                          goes back to completing every job
//   "disable QUEUE"     -> {"status":s}: cupsdisable, the queue stops (CUPS holds its jobs)
//   "enable QUEUE"      -> {"status":s}: cupsenable
//   "stop"              -> {"status":s,"ms":t}: SIGTERM to the agent, its exit code (-1 when it
//                          did not end within 10 s) and how long it took to end
//
// End of stdin stops everything; the agent gets SIGTERM from the kernel if this program dies
// first, so no agent outlives a crashed run (harness/agent_process.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "harness/agent_process.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/temp_dir.h"
#include "harness/test_relay.h"
#include "harness/wait.h"

namespace {

using namespace std::chrono_literals;
using lumaquill::test::AgentHome;
using lumaquill::test::AgentOptions;
using lumaquill::test::AgentProcess;
using lumaquill::test::HttpTestServer;
using lumaquill::test::PrivateCups;
using lumaquill::test::TempDir;
using lumaquill::test::TestRelay;
using json = nlohmann::json;

// Four inks, one of which does not know its level (-3: unknown, but not empty).
constexpr const char* kInkSupplies =
    "ATTR name marker-names \"Cyan Ink\",\"Magenta Ink\",\"Yellow Ink\",\"Black Ink\"\n"
    "ATTR name marker-colors \"#00FFFF\",\"#FF00FF\",\"#FFFF00\",\"#000000\"\n"
    "ATTR keyword marker-types ink-cartridge,ink-cartridge,ink-cartridge,ink-cartridge\n"
    "ATTR integer marker-levels 80,35,5,-3\n"
    "ATTR integer marker-low-levels 10,10,10,10\n"
    "ATTR integer marker-high-levels 100,100,100,100\n";

void say(const json& line) { std::cout << line.dump() << std::endl; }

int fail(const std::string& why) {
  say({{"error", why}});
  return 1;
}

// The agent's exit code, or -1 when it did not end within `limit` or not by a plain exit.
int exit_code(AgentProcess& agent, std::chrono::milliseconds limit) {
  auto status = agent.wait(limit);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The relay's view of the agent: the topics of the newest client (an older one may linger
// after a reconnect).
json subscribed_topics(const TestRelay& relay) {
  json topics = json::array();
  auto clients = relay.client_ids();
  if (clients.empty()) return topics;
  for (const auto& topic : relay.subscriptions_of(clients.back())) topics.push_back(topic);
  return topics;
}

std::string job_event(const HttpTestServer& documents, const std::string& path, int number) {
  json job = {{"url", documents.url(path)},
              {"copies", 1},
              {"id", "order-" + std::to_string(number)},
              {"callbackUrl", documents.url("/callback")}};
  return json{{"data", job.dump()}, {"ip", "203.0.113.7"}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : std::string(LUMAQUILL_BINARY_DIR) + "/lumaquill";

  // First, from the main thread: the printers' processes belong to the thread that starts them.
  // The colour printer also reports its ink, which CUPS takes over from it once a job has run.
  PrivateCups cups({{PrivateCups::kColorQueue, PrivateCups::color_duplex_attributes() + kInkSupplies},
                    {PrivateCups::kMonoQueue, PrivateCups::mono_simplex_attributes()}});
  if (!cups.ok()) return fail("private CUPS: " + cups.failure());
  cups.use_for_process();

  TestRelay relay;
  HttpTestServer documents;
  TempDir files;
  auto pdf = lumaquill::test::write_sample_pdf(files.path() / "doc.pdf", 1);
  documents.route("/doc.pdf", lumaquill::test::ok_route("application/pdf", lumaquill::test::read_file(pdf)));
  documents.route("/callback", lumaquill::test::status_route(200, "OK"));

  AgentHome home;
  AgentOptions options;
  options.binary = binary;
  options.relay_url = relay.endpoint();
  AgentProcess agent(home, options);
  if (!lumaquill::test::wait_until([&] { return !home.pages().empty(); })) {
    return fail("the agent opened no page (binary " + binary + ")");
  }
  say({{"page", home.pages().front()}, {"relay", relay.endpoint()}, {"documents", documents.url("/")},
       {"cups", cups.server()}});

  int published = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "topics") {
      say({{"topics", subscribed_topics(relay)}});
    } else if (command == "publish") {
      std::string topic, path;
      words >> topic >> path;
      say({{"delivered", relay.publish(topic, job_event(documents, path, ++published))}});
    } else if (command == "printed") {
      std::string queue;
      words >> queue;
      say({{"jobs", cups.recorded_jobs(queue).size()}});
    } else if (command == "hook") {
      std::string queue, script;
      words >> queue;
      std::getline(words >> std::ws, script);
      say({{"ok", cups.set_job_hook(queue, script)}});
    } else if (command == "disable" || command == "enable") {
      std::string queue;
      words >> queue;
      say({{"status", cups.run_tool({command == "disable" ? "cupsdisable" : "cupsenable", queue})}});
    } else if (command == "stop") {
      auto sent = std::chrono::steady_clock::now();
      agent.signal(SIGTERM);
      int status = exit_code(agent, 10s);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      say({{"status", status}, {"ms", took.count()}});
    } else if (!command.empty()) {
      say({{"error", "unknown command " + command}});
    }
  }

  // A page may still be open: the agent gets its second to tell it, then the kill.
  agent.signal(SIGTERM);
  agent.wait(5s);
  return 0;
}
