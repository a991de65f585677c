// Sandboxes for helper programs: what a program inside can see, reach and leave behind.
#include "quireline_ext/platform/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/http_test_server.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"

namespace quireline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `script` in a sandbox showing `view`; what it wrote on channel 3, then its exit code.
struct Ran {
  std::string said;
  int code = -1;
};
Ran run_sandboxed(const std::string& script, const SandboxView& view) {
  ChildProgram program;
  program.program = "/bin/sh";
  program.args = {"-c", script};
  program.channels = {3};
  auto wrapped = sandboxed(program, view);
  EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error());
  if (!wrapped) return {};
  auto child = ChildProcess::start(*wrapped);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  Ran ran;
  char buffer[512];
  for (;;) {
    ChildRead got = (*child)->read(3, buffer, sizeof buffer, 30s);
    if (got.closed || got.bytes == 0) break;
    ran.said.append(buffer, got.bytes);
  }
  auto code = (*child)->wait(30s);
  ran.code = code ? *code : -1;
  return ran;
}

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto available = sandbox_available();
    ASSERT_TRUE(available) << available.error();
  }
  lumaquill::test::TempDir dir;
};

// What a sandboxed program sees of the user's files: only what it is given, and that only as
// given.
TEST_F(Sandbox, SeesOnlyTheFoldersItIsGivenAndWritesOnlyWhereAllowed) {
  const fs::path given = dir.path() / "given", writable = dir.path() / "out", hidden = dir.path() / "hidden";
  fs::create_directories(given);
  fs::create_directories(hidden);
  std::ofstream(given / "in.txt") << "input";
  std::ofstream(hidden / "secret.txt") << "secret";
  const std::string script =
      "cat " + (given / "in.txt").string() + " >&3; echo >&3;"
      "cat " + (hidden / "secret.txt").string() + " >&3 2>/dev/null || echo hidden-unseen >&3;"
      "echo x > " + (given / "new.txt").string() + " 2>/dev/null || echo given-read-only >&3;"
      "echo written > " + (writable / "result.txt").string() + " && echo out-writable >&3;"
      "ls " + fs::path(::getenv("HOME") ? ::getenv("HOME") : "/root").string() + " >/dev/null 2>&1 || echo home-unseen >&3;"
      "ls /usr/bin/sh >/dev/null && echo system-seen >&3";
  Ran ran = run_sandboxed(script, {{given}, {writable}, false});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.said, "input\nhidden-unseen\ngiven-read-only\nout-writable\nhome-unseen\nsystem-seen\n");
  std::ifstream result(writable / "result.txt");
  std::string line;
  std::getline(result, line);
  EXPECT_EQ(line, "written");
  EXPECT_FALSE(fs::exists(given / "new.txt"));
}

// No network: not even this machine's own servers, which a document could otherwise probe.
TEST_F(Sandbox, ReachesNoServerUnlessGivenTheNetwork) {
  lumaquill::test::HttpTestServer server;
  server.route("/probe", lumaquill::test::ok_route("text/plain", "reached"));
  // Python is on every machine the agent's Office path runs on; the probe needs a client.
  const std::string script =
      "/usr/bin/python3 -c \"import urllib.request,sys\n"
      "try:\n"
      "  sys.stdout.write(urllib.request.urlopen('" + server.url("/probe") + "', timeout=10).read().decode())\n"
      "except Exception:\n"
      "  sys.stdout.write('unreachable')\" >&3";
  EXPECT_EQ(run_sandboxed(script, {{}, {}, false}).said, "unreachable");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(run_sandboxed(script, {{}, {}, true}).said, "reached");
}

// Stopping the sandbox stops what runs inside it, however deep, and leaves no process behind.
TEST_F(Sandbox, StoppingItEndsEverythingInside) {
  ChildProgram program;
  program.program = "/bin/sh";
  // A grandchild that ignores TERM, with children of its own.
  program.args = {"-c", "(trap '' TERM; sh -c 'sleep 1000 & sleep 1000' & echo started >&3; wait) & wait"};
  program.channels = {3};
  auto wrapped = sandboxed(program, {});
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto child = ChildProcess::start(*wrapped);
  ASSERT_TRUE(child) << child.error();
  char buffer[64];
  ChildRead got = (*child)->read(3, buffer, sizeof buffer, 30s);
  ASSERT_GT(got.bytes, 0u);
  // The sleepers, as this side of the sandbox sees them.
  auto sleepers = [] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string text;
      std::getline(cmdline, text, '\0');
      std::string arg;
      std::getline(cmdline, arg, '\0');
      if (text == "sleep" && arg == "1000") ++found;
    }
    return found;
  };
  ASSERT_TRUE(lumaquill::test::wait_until([&] { return sleepers() >= 2; }));
  (*child)->stop(500ms);
  EXPECT_TRUE(lumaquill::test::wait_until([&] { return sleepers() == 0; })) << sleepers() << " processes left";
}

}  // namespace
}  // namespace quireline
