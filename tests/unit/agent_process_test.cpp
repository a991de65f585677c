// The agent binary as a whole process: start-up, the single instance, the page it opens, the
// taken port, the end on SIGTERM, and the routes and job flow of a running agent against the
// test relay and the private CUPS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>

#include "harness/agent_at_relay.h"
#include "harness/agent_process.h"
#include "harness/files.h"
#include "harness/http_test_server.h"
#include "harness/private_cups.h"
#include "harness/sample_pdf.h"
#include "harness/test_relay.h"
#include "harness/wait.h"
#include "store/history_json.h"
#include "store/protected_file_store.h"
#include "store/protected_storage.h"

namespace lumaquill::test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using json = nlohmann::json;

bool exited_with_zero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(AgentProcess, OpensOnePageAndASecondStartReopensItAndLeaves) {
  AgentHome home;
  AgentProcess first(home);
  ASSERT_TRUE(wait_until([&] { return home.pages().size() == 1; })) << "no page opened";
  EXPECT_TRUE(parse_page_address(home.pages()[0])) << home.pages()[0];

  AgentProcess second(home);
  auto status = second.wait(10s);
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_TRUE(exited_with_zero(status));
  ASSERT_TRUE(wait_until([&] { return home.pages().size() == 2; })) << "the running agent opened no page";
  EXPECT_EQ(home.pages()[1], home.pages()[0]);  // same token: no page was ever open to rotate it
  // Still serving after it opened the page: it answers a later request and has not ended.
  auto page = parse_page_address(home.pages()[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(api_call(*page, http::verb::get, "/api/history").result_int(), 200);
  EXPECT_FALSE(first.wait(0ms)) << "the first agent ended";
}

// What a stand-in browser was given at one start: its arguments, its environment, and a copy of
// the file its first argument named, taken as it started.
struct BrowserLaunch {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string handed_file;
};

// A browser that keeps what every start of it was given in `dir`, numbered from 0.
std::filesystem::path write_recording_browser(const std::filesystem::path& dir) {
  const auto script = dir / "browser";
  std::ofstream(script) << "#!/bin/sh\n"
                           "dir='" << dir.string() << "'\n"
                           "out=\"$dir/$(ls \"$dir\" | grep -c '\\.argv$')\"\n"
                           "printf '%s\\0' \"$@\" > \"$out.argv.tmp\"\n"
                           "env -0 > \"$out.env\"\n"
                           "case \"$1\" in file://*) cp \"${1#file://}\" \"$out.html\" ;; esac\n"
                           "mv \"$out.argv.tmp\" \"$out.argv\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The `index`th start of the recording browser in `dir`, once it has happened.
std::optional<BrowserLaunch> browser_launch(const std::filesystem::path& dir, int index) {
  const auto base = dir / std::to_string(index);
  auto argv = base;
  argv += ".argv";
  if (!wait_until([&] { return std::filesystem::exists(argv); })) return std::nullopt;
  auto env = base;
  env += ".env";
  auto html = base;
  html += ".html";
  return BrowserLaunch{nul_separated(read_file(argv)), nul_separated(read_file(env)),
                       std::filesystem::exists(html) ? read_file(html) : std::string()};
}

// The page a redirect file sends the browser to: the one address its refresh and its link share.
std::optional<PageAddress> redirect_target(const std::string& html) {
  static const std::regex address(R"(http://127\.0\.0\.1:[0-9]+/#[0-9a-f]+)");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), address); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  if (found.size() != 1 || html.find("http-equiv=\"refresh\"") == std::string::npos ||
      html.find("<a href=\"" + *found.begin() + "\"") == std::string::npos) {
    return std::nullopt;
  }
  return parse_page_address(*found.begin());
}

// A program's arguments are there for every local user to read (/proc/<pid>/cmdline), so the
// page's token never rides on them, nor in the environment the browser inherits: the browser is
// handed a file in the user's private runtime folder, readable by the user alone, that sends it
// on to the page with its token. The file follows the token when it is replaced, and goes with
// the agent.
TEST(AgentProcess, TheBrowserIsHandedAPrivateFileThatLeadsToThePageNeverTheToken) {
  AgentHome home;
  TempDir capture;
  AgentOptions options;
  options.environment = {{"BROWSER", write_recording_browser(capture.path()).string()}};
  AgentProcess agent(home, options);

  std::filesystem::path file;
  PageAddress page;
  // The first start opens the page; a second start has the running agent open it again.
  std::optional<AgentProcess> second;
  for (int index : {0, 1}) {
    SCOPED_TRACE(index == 0 ? "the agent's own start" : "a second start");
    if (index == 1) {
      second.emplace(home, options);
      ASSERT_TRUE(exited_with_zero(second->wait(10s)));
    }
    auto launch = browser_launch(capture.path(), index);
    ASSERT_TRUE(launch) << "no browser started";
    ASSERT_EQ(launch->arguments.size(), 1u);
    const std::string& handed = launch->arguments[0];
    ASSERT_TRUE(handed.starts_with("file:///")) << "the browser was handed " << handed;
    file = handed.substr(std::string("file://").size());
    EXPECT_EQ(file.parent_path(), home.path()) << "not in the private runtime folder ($XDG_RUNTIME_DIR)";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());

    auto target = redirect_target(launch->handed_file);
    ASSERT_TRUE(target) << "not a redirect to the page:\n" << launch->handed_file;
    EXPECT_EQ(api_call(*target, http::verb::get, "/api/history").result_int(), 200) << "the token is not the valid one";
    if (index == 1) {
      EXPECT_EQ(target->token, page.token);
    }
    page = *target;
    for (const auto& argument : launch->arguments) EXPECT_EQ(argument.find(page.token), std::string::npos) << argument;
    for (const auto& entry : launch->environment) EXPECT_EQ(entry.find(page.token), std::string::npos) << entry;
  }

  // A page that was open and closed has its token replaced: the file leads to the new one.
  {
    SseClient stream(page.port, "/api/events?t=" + page.token);
    ASSERT_EQ(stream.status(), 200u);
    ASSERT_TRUE(stream.next(15s));
  }
  std::optional<PageAddress> replaced;
  ASSERT_TRUE(wait_until([&] {
    replaced = redirect_target(read_file(file));
    return replaced && replaced->token != page.token;
  })) << "the file still leads to the old token:\n" << read_file(file);
  EXPECT_EQ(api_call(*replaced, http::verb::get, "/api/history").result_int(), 200);
  EXPECT_EQ(api_call(page, http::verb::get, "/api/history").result_int(), 401);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  agent.signal(SIGTERM);
  ASSERT_TRUE(exited_with_zero(agent.wait(10s)));
  EXPECT_FALSE(std::filesystem::exists(file)) << "the file outlived the agent";
}

TEST(AgentProcess, TakenPortEndsQuietlyWithoutAPage) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  AgentHome home;
  AgentOptions options;
  options.port = ntohs(address.sin_port);
  AgentProcess agent(home, options);
  auto status = agent.wait(15s);
  ::close(holder);
  ASSERT_TRUE(status) << "the agent kept running on a taken port";
  EXPECT_TRUE(exited_with_zero(status));
  EXPECT_TRUE(home.pages().empty());
}

// SIGTERM and SIGINT are how the session ends the agent: open pages hear "shutdown", and the
// process leaves with 0 a second later.
TEST(AgentProcess, EndingSignalsTellOpenPagesAndExitWithZeroASecondLater) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    AgentHome home;
    AgentProcess agent(home);
    auto page = opened_page(home);
    SseClient stream(page.port, "/api/events?t=" + page.token);
    ASSERT_EQ(stream.status(), 200u);
    // The page is open once the connection state and the three snapshots have arrived.
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
      auto event = stream.next(15s);
      ASSERT_TRUE(event) << "the stream stopped after " << names.size() << " events";
      names.push_back(event->name);
    }
    EXPECT_EQ(names[0], "connection");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"connection", "host", "env", "summary"}));

    agent.signal(signal_number);
    auto sent = std::chrono::steady_clock::now();
    std::optional<SseClient::Event> shutdown;
    while (auto event = stream.next(5s)) {
      if (event->name == "shutdown") {
        shutdown = event;
        break;
      }
    }
    EXPECT_TRUE(shutdown) << "the stream never heard of the shutdown";
    if (shutdown) {
      EXPECT_EQ(shutdown->data, "1");
    }
    auto status = agent.wait(10s);
    ASSERT_TRUE(status) << "no exit after the signal";
    EXPECT_TRUE(exited_with_zero(status));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);  // the page gets its second
  }
}

// A restart with printer IDs in the store subscribes them at once, with no page ever opened to
// the agent's server.
TEST(AgentProcess, StoredPrinterIdsConnectToTheRelayWithoutAPage) {
  TestRelay relay;
  AgentHome home;
  std::string id;
  {
    AgentProcess first(home, through(relay));
    id = create_printer_id(opened_page(home), relay, "AnyQueue");
    ASSERT_FALSE(id.empty());
    first.signal(SIGTERM);
    ASSERT_TRUE(exited_with_zero(first.wait(10s)));
  }
  int streams_before = relay.streams_opened();
  AgentProcess second(home, through(relay));
  ASSERT_TRUE(wait_until([&] {
    return relay.streams_opened() > streams_before && newest_subscriptions(relay) == std::set<std::string>{id};
  })) << "the restarted agent did not subscribe its stored printer ID";
  EXPECT_EQ(relay.open_streams(), 1);
}

// The agent's temporary files are in "lumaquill-<uid>" under $TMPDIR.
std::filesystem::path agent_temp_folder(const std::filesystem::path& tmpdir) {
  return tmpdir / ("lumaquill-" + std::to_string(::getuid()));
}

// The names of the temporary files (".tmp…") in `folder`, sorted; none when it cannot be read.
std::vector<std::string> temp_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A run that ends without its destructors (a kill, a crash, the shutdown's _Exit) leaves its
// jobs' temporary files behind: the next start deletes them from the agent's own folder, and
// only its temporary files, and only there. A folder by that name that is a link, another
// user's, or open to others is not the agent's: nothing in it is touched.
TEST(AgentProcess, TemporaryFilesAnEarlierRunLeftGoAtTheNextStartFromTheAgentsOwnFolderOnly) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // Makes the folder at `folder`; returns where its files are.
    std::function<fs::path(const fs::path& folder, const fs::path& elsewhere)> make;
    bool swept;
  };
  auto private_folder = [](const fs::path& folder) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
  };
  const std::vector<Case> cases = {
      {"the agent's own folder", [&](const fs::path& folder, const fs::path&) { return private_folder(folder); }, true},
      {"a link to a folder of the user's", [&](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directory_symlink(private_folder(elsewhere), folder);
         return elsewhere;
       }, false},
      {"another user's folder", [&](const fs::path& folder, const fs::path&) {
         private_folder(folder);
         if (::chown(folder.c_str(), 65534, 65534) != 0) return fs::path();
         return folder;
       }, false},
      {"a folder open to others", [&](const fs::path& folder, const fs::path&) {
         private_folder(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                         fs::perm_options::replace);
         return folder;
       }, false},
  };
  // The PDF an Office document became beside its download, and the download (in the order
  // temp_files_in lists them); and further down a file that is no temporary file of the agent's.
  const std::vector<std::string> left = {".tmpA1b2C3.X9y8Z7.pdf", ".tmpA1b2C3.docx"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path files = c.make(agent_temp_folder(tmp.path()), tmp.path() / "elsewhere");
    if (files.empty()) {
      // Only a privileged test can give a folder to another user.
      EXPECT_NE(::getuid(), 0u);
      continue;
    }
    for (const auto& name : left) std::ofstream(files / name) << "an earlier run's document";
    std::ofstream(files / "notes.txt") << "not the agent's";

    AgentHome home;
    AgentOptions options;
    options.environment = {{"TMPDIR", tmp.path().string()}};
    AgentProcess agent(home, options);
    opened_page(home);  // the page opens after start-up has dealt with the folder
    EXPECT_EQ(temp_files_in(files), c.swept ? std::vector<std::string>{} : left);
    EXPECT_TRUE(fs::exists(files / "notes.txt"));
  }
}

// The files in the folder while an agent runs are those of the jobs it prints: no other start
// deletes them, neither a second start in its session (which hands over to it) nor an agent of
// another session of the user (a runtime folder of its own, so an instance lock of its own),
// which shares the folder.
TEST(AgentProcess, OtherStartsLeaveTheRunningAgentsTemporaryFiles) {
  for (bool same_session : {true, false}) {
    SCOPED_TRACE(same_session ? "a second start in the session" : "an agent of another session");
    TempDir tmp;
    AgentHome home;
    AgentOptions options;
    options.environment = {{"TMPDIR", tmp.path().string()}};
    AgentProcess first(home, options);
    opened_page(home);
    const auto folder = agent_temp_folder(tmp.path());
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << "the agent made no folder of its own";
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ofstream(folder / ".tmpInUse1.pdf") << "a document the running agent prints";

    AgentHome other_home;
    AgentProcess second(same_session ? home : other_home, options);
    if (same_session) {
      EXPECT_TRUE(exited_with_zero(second.wait(10s)));
      ASSERT_TRUE(wait_until([&] { return home.pages().size() == 2; })) << "the running agent opened no page";
    } else {
      opened_page(other_home);  // its start-up is over
      EXPECT_FALSE(second.wait(0ms)) << "the agent of the other session ended";
    }
    EXPECT_EQ(temp_files_in(folder), std::vector<std::string>{".tmpInUse1.pdf"});
  }
}

class RunningAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(PrivateCups::shared().ok()) << PrivateCups::shared().failure(); }

  TestRelay relay_;
  AgentHome home_;
};

// The printer and host routes of a running agent reach the real spooler and the real feed.
TEST_F(RunningAgent, PrinterAndHostRoutesReachTheSpoolerAndTheFeed) {
  AgentProcess agent(home_, through(relay_));
  auto page = opened_page(home_);

  SseClient stream(page.port, "/api/events?t=" + page.token);
  ASSERT_EQ(stream.status(), 200u);
  auto next_event = [&](const std::string& name) -> std::optional<json> {
    while (auto event = stream.next(10s)) {
      if (event->name == name) return json::parse(event->data);
    }
    return std::nullopt;
  };
  auto refreshed = api_call(page, http::verb::post, "/api/printers/refresh");
  EXPECT_EQ(refreshed.result_int(), 204);
  auto printers = next_event("printers");
  ASSERT_TRUE(printers) << "no printers event after the refresh";
  EXPECT_NE(printers->dump().find(PrivateCups::kColorQueue), std::string::npos) << printers->dump();
  EXPECT_NE(printers->dump().find(PrivateCups::kMonoQueue), std::string::npos) << printers->dump();

  // Capabilities come from the queue's printer; an unknown queue is a server error.
  auto caps = api_call(page, http::verb::get, std::string("/api/printers/") + PrivateCups::kColorQueue + "/capabilities");
  ASSERT_EQ(caps.result_int(), 200) << caps.body();
  EXPECT_EQ(caps[http::field::content_type], "application/json");
  auto duplex = json::parse(caps.body()).value("duplex", json::array());
  EXPECT_NE(std::find(duplex.begin(), duplex.end(), "Two-sided long edge"), duplex.end()) << caps.body();
  auto mono = api_call(page, http::verb::get, std::string("/api/printers/") + PrivateCups::kMonoQueue + "/capabilities");
  ASSERT_EQ(mono.result_int(), 200) << mono.body();
  EXPECT_EQ(json::parse(mono.body()).value("duplex", json::array()).size(), 1u) << "a one-sided printer offers two sides";
  EXPECT_EQ(api_call(page, http::verb::get, "/api/printers/NoSuchQueue/capabilities").result_int(), 500);

  // Receiving off empties the relay's subscription set; on brings the ID back.
  std::string id = create_printer_id(page, relay_, PrivateCups::kColorQueue);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(api_call(page, http::verb::post, "/api/host/receiving", R"({"receiving":false})").result_int(), 204);
  EXPECT_TRUE(wait_until([&] { return newest_subscriptions(relay_).empty(); })) << "still subscribed";
  EXPECT_EQ(api_call(page, http::verb::post, "/api/host/receiving", R"({"receiving":true})").result_int(), 204);
  EXPECT_TRUE(wait_until([&] { return newest_subscriptions(relay_) == std::set<std::string>{id}; }));
  EXPECT_EQ(api_call(page, http::verb::post, "/api/host/receiving", R"({"receiving":"yes"})").result_int(), 422);

  // A host refresh checks the identity and tells the page the host status; the feed stays up.
  int streams_before = relay_.streams_opened();
  EXPECT_EQ(api_call(page, http::verb::post, "/api/host/refresh").result_int(), 204);
  auto host = next_event("host");
  ASSERT_TRUE(host) << "no host event after the refresh";
  EXPECT_FALSE(host->value("host_id", "").empty()) << host->dump();
  EXPECT_EQ(relay_.streams_opened(), streams_before);
  EXPECT_EQ(newest_subscriptions(relay_), std::set<std::string>{id});
}

// A job's document waits in the agent's own folder while it downloads and prints, and is
// deleted there when the job ends.
TEST_F(RunningAgent, JobDocumentsWaitInTheAgentsTemporaryFolder) {
  TempDir tmp;
  AgentOptions options = through(relay_);
  options.environment = {{"TMPDIR", tmp.path().string()}};
  TempDir files;
  HttpTestServer server;
  // Sent slowly, so the download is seen on its way.
  Route slow = ok_route("application/pdf", read_file(write_sample_pdf(files.path() / "doc.pdf", 1)));
  slow.piece_size = 256;
  slow.pause_between_pieces = 300ms;
  server.route("/doc.pdf", slow);
  server.route("/callback", status_route(200, "OK"));

  AgentProcess agent(home_, options);
  auto page = opened_page(home_);
  const std::string id = create_printer_id(page, relay_, PrivateCups::kColorQueue);
  ASSERT_FALSE(id.empty());
  json job = {{"url", server.url("/doc.pdf")}, {"copies", 1}, {"id", "ext-temp"}, {"callbackUrl", server.url("/callback")}};
  ASSERT_EQ(relay_.publish(id, json{{"data", job.dump()}, {"ip", "203.0.113.9"}}.dump()), 1);

  const auto folder = agent_temp_folder(tmp.path());
  ASSERT_TRUE(wait_until([&] { return !temp_files_in(folder).empty(); }, 60s))
      << "no document in " << folder << "; in " << tmp.path() << ": " << testing::PrintToString(temp_files_in(tmp.path()));
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : server.requests()) {
      if (r.target == "/callback") return true;
    }
    return false;
  }, 60s)) << "the job was not called back";
  EXPECT_TRUE(wait_until([&] { return temp_files_in(folder).empty(); })) << testing::PrintToString(temp_files_in(folder));
}

// PDF composition lives in a module loaded on the first PDF job. An agent installed without it
// fails that job with the reason and goes on serving; it does not crash on the missing library.
TEST_F(RunningAgent, PdfJobWithoutTheImagingModuleFailsWithTheReasonAndTheAgentRunsOn) {
  TempDir install;
  const auto bin = install.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(std::string(LUMAQUILL_BINARY_DIR) + "/lumaquill", bin / "lumaquill");
  ASSERT_FALSE(std::filesystem::exists(install.path() / "lumaquill-imaging.so"));
  AgentOptions options = through(relay_);
  options.binary = bin / "lumaquill";

  TempDir files;
  HttpTestServer server;
  server.route("/doc.pdf", ok_route("application/pdf", read_file(write_sample_pdf(files.path() / "doc.pdf", 1))));
  server.route("/callback", status_route(200, "OK"));

  AgentProcess agent(home_, options);
  auto page = opened_page(home_);
  const std::string id = create_printer_id(page, relay_, PrivateCups::kColorQueue);
  ASSERT_FALSE(id.empty());
  size_t printed_before = PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size();
  json job = {{"url", server.url("/doc.pdf")}, {"copies", 1}, {"id", "ext-nomodule"}, {"callbackUrl", server.url("/callback")}};
  ASSERT_EQ(relay_.publish(id, json{{"data", job.dump()}, {"ip", "203.0.113.9"}}.dump()), 1);

  json record;
  ASSERT_TRUE(wait_until([&] {
    auto items = json::parse(api_call(page, http::verb::get, "/api/history?limit=1").body()).value("items", json::array());
    if (items.empty() || !items[0].value("callbackResult", json()).is_string()) return false;
    record = items[0];
    return true;
  }, 60s)) << "the job never ended";
  EXPECT_EQ(record.value("printResult", ""), "failed") << record.dump();
  EXPECT_NE(record.value("printError", json("")).dump().find("lumaquill-imaging.so not found"), std::string::npos) << record.dump();
  bool called_back_failed = false;
  for (const auto& r : server.requests()) {
    auto body = json::parse(r.body, nullptr, false);
    called_back_failed = called_back_failed || (r.target == "/callback" && body.is_object() && body.value("success", true) == false);
  }
  EXPECT_TRUE(called_back_failed) << "the failure was not called back";
  EXPECT_EQ(PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size(), printed_before);
  EXPECT_FALSE(agent.wait(0ms)) << "the agent ended";
  EXPECT_EQ(api_call(page, http::verb::get, "/api/history?limit=1").result_int(), 200);
}

// What a running agent says on standard error over a job's life, in the journal's form when
// JOURNAL_STREAM names its standard error: the start-up facts, the relay going up, each job's
// end with its record id, printer, result and code; never the page's token, a printer ID or an
// address's query, where platforms put their signatures.
TEST_F(RunningAgent, DiagnosticLinesTellAJobsLifeAndNoSecret) {
  TempDir logs;
  const auto log = logs.path() / "stderr";
  std::ofstream(log).close();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  AgentOptions options = through(relay_);
  options.stderr_file = log;
  options.environment = {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}};

  TempDir files;
  HttpTestServer server;
  server.route("/doc.pdf", ok_route("application/pdf", read_file(write_sample_pdf(files.path() / "doc.pdf", 1))));
  server.route("/gone.pdf", status_route(404, "Not Found"));
  server.route("/callback", status_route(200, "OK"));
  const std::string signature = "sig=f00dfeedcafe";
  auto job_event = [&](const std::string& path, const std::string& external_id) {
    json job = {{"url", server.url(path) + "?" + signature}, {"copies", 1}, {"id", external_id},
                {"callbackUrl", server.url("/callback") + "?" + signature}};
    return json{{"data", job.dump()}, {"ip", "203.0.113.9"}}.dump();
  };
  auto called_back = [&](const std::string& external_id) {
    for (const auto& r : server.requests()) {
      auto body = json::parse(r.body, nullptr, false);
      if (r.target.starts_with("/callback") && body.is_object() && body.value("id", "") == external_id) return true;
    }
    return false;
  };

  AgentProcess agent(home_, options);
  auto page = opened_page(home_);
  const std::string id = create_printer_id(page, relay_, PrivateCups::kColorQueue);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(relay_.publish(id, job_event("/doc.pdf", "ext-printed")), 1);
  ASSERT_EQ(relay_.publish(id, job_event("/gone.pdf", "ext-gone")), 1);
  ASSERT_TRUE(wait_until([&] { return called_back("ext-printed") && called_back("ext-gone"); }, 90s))
      << "the jobs were not called back";
  std::map<std::string, std::string> record_ids;  // result -> record id: one job printed, one failed
  for (const auto& item : json::parse(api_call(page, http::verb::get, "/api/history").body()).value("items", json::array())) {
    record_ids[item.value("printResult", json("")).is_string() ? item.value("printResult", "") : ""] = item.value("id", "");
  }
  ASSERT_EQ(record_ids.count("success"), 1u);
  ASSERT_EQ(record_ids.count("failed"), 1u);
  agent.signal(SIGTERM);
  ASSERT_TRUE(exited_with_zero(agent.wait(10s)));

  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  auto has_line = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  const std::string queue = PrivateCups::kColorQueue;
  const std::string expected[] = {
      "<6>Lumaquill " LUMAQUILL_VERSION " starting",
      "<6>data folder: " + (home_.path() / "appdata" / "Lumaquill").string(),
      "<6>secrets kept in: file",
      "<6>management page at http://127.0.0.1:" + std::to_string(page.port) + "/ (",
      "<5>relay connected: " + relay_.endpoint(),
      "<6>job " + record_ids["success"] + " on printer \"" + queue + "\": success",
      "<4>job " + record_ids["failed"] + " on printer \"" + queue + "\": failed",
      "<6>shutting down",
  };
  for (const auto& start : expected) EXPECT_TRUE(has_line(start)) << "no line starting " << start << " in:\n" << all;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>') << line;
  }
  for (const std::string& secret : {page.token, id, signature, std::string("f00dfeedcafe")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "\"" << secret << "\" appears in:\n" << all;
  }
}

// Without the journal the lines are plain; a page that no browser opens is said, with why, and
// without its address.
TEST(AgentProcess, PlainLinesTellWhyThePageDidNotOpen) {
  TempDir logs;
  AgentHome home;
  AgentOptions options;
  options.stderr_file = logs.path() / "stderr";
  // Inherited from a journal-connected parent, but standard error is a file now.
  options.environment = {{"JOURNAL_STREAM", "1:2"}, {"BROWSER", "/nonexistent/browser %s:no-such-opener"}};
  AgentProcess agent(home, options);
  std::string text;
  ASSERT_TRUE(wait_until([&] {
    text = read_file(*options.stderr_file);
    return text.find("could not open") != std::string::npos;
  }, 15s)) << text;
  agent.signal(SIGTERM);
  EXPECT_TRUE(exited_with_zero(agent.wait(10s)));
  EXPECT_NE(text.find("lumaquill: Lumaquill " LUMAQUILL_VERSION " starting\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lumaquill: could not open the management page in a browser (/nonexistent/browser: not found or "
                      "not executable; no-such-opener: not found in PATH)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/#"), std::string::npos) << "the page's address with its token appears:\n" << text;
  EXPECT_EQ(text.find("<"), std::string::npos) << text;
}

// An agent killed while a job is printing prints it again at its next start and calls back once.
TEST_F(RunningAgent, JobInterruptedByAKillIsPrintedAgainAndCalledBackOnce) {
  // Many pages keep the job in "printing" long enough to be caught there.
  TempDir files;
  auto pdf = write_sample_pdf(files.path() / "long.pdf", 3000);
  HttpTestServer server;
  server.route("/long.pdf", ok_route("application/pdf", read_file(pdf)));
  server.route("/short.pdf", ok_route("application/pdf", read_file(write_sample_pdf(files.path() / "short.pdf", 1))));
  server.route("/callback", status_route(200, "OK"));
  auto callbacks = [&] {
    int count = 0;
    for (const auto& r : server.requests()) count += r.target == "/callback";
    return count;
  };
  auto callbacks_for = [&](const std::string& external_id) {
    int count = 0;
    for (const auto& r : server.requests()) {
      auto body = json::parse(r.body, nullptr, false);
      count += r.target == "/callback" && body.is_object() && body.value("id", "") == external_id;
    }
    return count;
  };
  auto job_event = [&](const std::string& path, const std::string& external_id) {
    json job = {{"url", server.url(path)}, {"copies", 1}, {"id", external_id}, {"callbackUrl", server.url("/callback")}};
    return json{{"data", job.dump()}, {"ip", "203.0.113.9"}}.dump();
  };
  auto newest_record = [](const PageAddress& page) -> json {
    auto answer = api_call(page, http::verb::get, "/api/history?limit=1");
    auto items = json::parse(answer.body()).value("items", json::array());
    return items.empty() ? json::object() : items[0];
  };

  TempDir tmp;
  AgentOptions options = through(relay_);
  options.environment = {{"TMPDIR", tmp.path().string()}};
  std::string id;
  std::vector<std::string> left_by_the_kill;
  {
    AgentProcess agent(home_, options);
    auto page = opened_page(home_);
    id = create_printer_id(page, relay_, PrivateCups::kColorQueue);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(relay_.publish(id, job_event("/long.pdf", "ext-kill")), 1);
    // A record is listed before its print result is known (null).
    ASSERT_TRUE(wait_until([&] { return newest_record(page).value("printResult", json()) == "printing"; }, 60s))
        << "the job never showed as printing: " << newest_record(page).dump();
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s));
    left_by_the_kill = temp_files_in(agent_temp_folder(tmp.path()));
  }
  EXPECT_EQ(callbacks(), 0);
  EXPECT_FALSE(left_by_the_kill.empty()) << "the killed job left no document";
  size_t printed_before = PrivateCups::shared().recorded_jobs(PrivateCups::kColorQueue).size();

  AgentProcess restarted(home_, options);
  auto page = opened_page(home_, 1);
  // Gone before the page opened; the job printed again has files of its own.
  for (const auto& name : left_by_the_kill) {
    EXPECT_FALSE(std::filesystem::exists(agent_temp_folder(tmp.path()) / name)) << name << " outlived the restart";
  }
  ASSERT_TRUE(wait_until([&] { return callbacks() == 1; }, 90s)) << "no callback after the restart";
  auto record = newest_record(page);
  EXPECT_EQ(record.value("printResult", json()), "success") << record.dump();
  EXPECT_EQ(record.value("callbackResult", json()), "success") << record.dump();
  EXPECT_TRUE(PrivateCups::shared().wait_for_job(PrivateCups::kColorQueue, printed_before, 60s))
      << "the resumed job never reached the printer";

  // Callbacks go out one at a time in the order they were queued: once a job sent now has been
  // called back, a second callback for the interrupted job would have come before it.
  ASSERT_TRUE(wait_until([&] { return relay_.open_streams() == 1 && newest_subscriptions(relay_) == std::set<std::string>{id}; }))
      << "the restarted agent is not subscribed";
  ASSERT_EQ(relay_.publish(id, job_event("/short.pdf", "ext-later")), 1);
  ASSERT_TRUE(wait_until([&] { return callbacks_for("ext-later") == 1; }, 90s)) << "the later job was not called back";
  EXPECT_EQ(callbacks_for("ext-kill"), 1);
  EXPECT_EQ(callbacks(), 2);
}

// An agent killed at random moments during bursts of jobs, and started again each time: a job
// is fetched for printing only once its record is on disk, every record that reached the disk
// is finished after the restart (printed again or already final), and no job is recorded twice.
TEST_F(RunningAgent, KilledDuringBurstsFinishesWhatReachedTheDiskAndPrintsNothingBeforeIt) {
  constexpr int kRounds = 20;
  constexpr int kJobs = 200;
  const std::string queue = PrivateCups::kMonoQueue;
  const auto data_dir = home_.path() / "appdata" / "Lumaquill";
  std::shared_ptr<ProtectedStorage> storage;  // opened once the agent has made its key
  std::mutex storage_mutex;
  auto on_disk = [&]() -> std::optional<HistoryEntries> {
    std::lock_guard lock(storage_mutex);
    if (!storage) {
      SecretBackendOptions options;
      options.force = SecretBackendKind::kFile;
      storage = open_protected_storage(data_dir, options);
    }
    ProtectedFileStore file(data_dir, storage);
    auto plain = file.load("history.db");
    if (!plain) return std::nullopt;
    if (!plain->has_value()) return HistoryEntries{};
    auto parsed = parse_history_json(std::string_view(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  };

  TempDir files;
  HttpTestServer server;
  std::mutex mutex;
  std::vector<std::string> faults;  // guarded by mutex
  std::atomic<int> fetched{0};
  auto document = ok_route("application/pdf", read_file(write_sample_pdf(files.path() / "doc.pdf", 1)));
  document.on_request = [&](const ReceivedRequest& request) {
    // The agent fetches the document as the first step of printing: its record must be on disk.
    const std::string url = server.url(request.target);
    bool recorded = false;
    if (auto entries = on_disk()) {
      for (const auto& [key, record] : *entries) recorded = recorded || record.url == url;
    }
    if (!recorded) {
      std::lock_guard lock(mutex);
      faults.push_back("fetched before its record was on disk: " + request.target);
    }
    ++fetched;
  };
  server.route("/doc.pdf", document);
  // Most documents are not PDFs and fail as soon as they are fetched: the rounds stay quick,
  // and the kills still find jobs in every state.
  auto not_a_pdf = html_route("<html></html>");
  not_a_pdf.on_request = document.on_request;
  server.route("/bad.pdf", not_a_pdf);
  auto job_event = [&](int round, int n) {
    const std::string path = n % 20 == 0 ? "/doc.pdf" : "/bad.pdf";
    json job = {{"url", server.url(path + "?job=" + std::to_string(round) + "-" + std::to_string(n))}, {"copies", 1}};
    return json{{"data", job.dump()}, {"ip", "203.0.113.9"}}.dump();
  };
  auto subscribed = [&](const std::string& id) {
    return wait_until([&] { return relay_.open_streams() == 1 && newest_subscriptions(relay_) == std::set<std::string>{id}; });
  };

  auto agent = std::make_unique<AgentProcess>(home_, through(relay_));
  std::size_t starts = 1;
  const std::string id = create_printer_id(opened_page(home_), relay_, queue);
  ASSERT_FALSE(id.empty());
  std::mt19937 random(20261215);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(subscribed(id)) << "the agent is not subscribed";
    // The kill comes once a random number of this burst's documents has been fetched.
    const int kill_after = std::uniform_int_distribution<int>(0, kJobs)(random);
    const int fetched_before = fetched.load();
    for (int n = 0; n < kJobs; ++n) ASSERT_EQ(relay_.publish(id, job_event(round, n)), 1);
    ASSERT_TRUE(wait_until([&] { return fetched.load() >= fetched_before + kill_after; }, 120s));
    agent->signal(SIGKILL);
    ASSERT_TRUE(agent->wait(10s));
    agent.reset();

    auto left = on_disk();
    ASSERT_TRUE(left) << "the history on disk does not read";
    std::map<std::string, int> per_url;
    for (const auto& [key, record] : *left) ++per_url[record.url.value_or("")];
    for (const auto& [url, count] : per_url) EXPECT_EQ(count, 1) << url << " recorded " << count << " times";

    agent = std::make_unique<AgentProcess>(home_, through(relay_));
    auto page = opened_page(home_, starts++);
    ASSERT_TRUE(wait_until(
        [&] {
          auto now = on_disk();
          if (!now || now->size() != left->size()) return false;
          return std::all_of(now->begin(), now->end(),
                             [](const auto& entry) { return is_final_print_status(entry.second.print_result); });
        },
        180s))
        << "records that were on disk were not finished after the restart";
    auto finished = on_disk();
    ASSERT_TRUE(finished);
    for (const auto& [key, record] : *finished) {
      const bool pdf = record.url.value_or("").find("/doc.pdf") != std::string::npos;
      EXPECT_EQ(record.print_result, pdf ? "success" : "failed")
          << record.url.value_or("") << ": " << record.print_error.value_or("");
    }
    // Neither the history nor the spooler keeps anything between rounds: every check reads the
    // whole history, and a long job list slows the spooler down.
    EXPECT_EQ(api_call(page, http::verb::delete_, "/api/history").result_int(), 204);
    PrivateCups::shared().run_tool({"cancel", "-h", PrivateCups::shared().server(), "-a", "-x", queue});
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(fetched.load(), 0);
}

}  // namespace
}  // namespace lumaquill::test
