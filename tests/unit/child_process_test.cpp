// Helper programs: channels both ways, start failures as texts, and a stop that takes the
// program's whole process group with it.
#include "quireline_ext/platform/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/wait.h"

namespace quireline {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> start_shell(const std::string& script, std::vector<int> channels,
                                          std::vector<std::string> environment = {}) {
  ChildProgram program;
  program.program = "sh";
  program.args = {"-c", script};
  program.channels = std::move(channels);
  program.environment = std::move(environment);
  auto child = ChildProcess::start(program);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? std::move(*child) : nullptr;
}

// Everything the child writes on `fd` until it closes it.
std::string read_all(ChildProcess& child, int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    ChildRead got = child.read(fd, buffer, sizeof buffer, 30s);
    if (got.closed) return text;
    if (got.bytes == 0) {
      ADD_FAILURE() << "no end of output";
      return text;
    }
    text.append(buffer, got.bytes);
  }
}

TEST(ChildProcess, ChannelsCarryBytesBothWaysOnTheNumbersAsked) {
  // Reads a line on descriptor 3 and answers on 4, as the headless browser's pipe does.
  auto child = start_shell("read line <&3; echo \"got $line\" >&4", {3, 4});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write(3, "hello\n"));
  EXPECT_EQ(read_all(*child, 4), "got hello\n");
  EXPECT_EQ(child->wait(30s), 0);
}

TEST(ChildProcess, StandardStreamsAndEnvironmentChanges) {
  auto child = start_shell("cat; echo \"[$LQ_SET][${LQ_GONE-unset}]\"", {0, 1}, {"LQ_SET=yes", "LQ_GONE"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write(0, "input "));
  child->close_channel(0);
  EXPECT_EQ(read_all(*child, 1), "input [yes][unset]\n");
  EXPECT_EQ(child->wait(30s), 0);
}

TEST(ChildProcess, ExitCodesAndSignals) {
  auto exits = start_shell("exit 7", {});
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->wait(30s), 7);
  EXPECT_FALSE(exits->running());

  auto killed = start_shell("kill -9 $$", {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait(30s), 128 + 9);
}

TEST(ChildProcess, AMissingProgramIsATextNotACrash) {
  ChildProgram program;
  program.program = "/nonexistent/lumaquill-helper";
  auto child = ChildProcess::start(program);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(ChildProcess, WritingToAChildThatIsGoneFailsWithoutKillingTheAgent) {
  auto child = start_shell("exit 0", {3});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(30s), 0);
  // Enough to fill any buffer: a pipe here would raise SIGPIPE and end the test program.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(child->write(3, big));
}

TEST(ChildProcess, StopEndsTheWholeProcessGroupEvenWhenTheLeaderIgnoresTerm) {
  // The leader starts a grandchild, as soffice starts soffice.bin, then ignores the polite ask.
  auto child = start_shell("trap '' TERM; sleep 600 & echo $! >&3; while :; do sleep 1; done", {3});
  ASSERT_TRUE(child);
  std::string grandchild;
  char buffer[32];
  while (grandchild.find('\n') == std::string::npos) {
    ChildRead got = child->read(3, buffer, sizeof buffer, 30s);
    ASSERT_FALSE(got.closed);
    ASSERT_GT(got.bytes, 0u);
    grandchild.append(buffer, got.bytes);
  }
  grandchild.pop_back();
  const std::filesystem::path proc = "/proc/" + grandchild;
  ASSERT_TRUE(std::filesystem::exists(proc));

  child->stop(200ms);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->wait(0ms), 128 + 9);
  // The grandchild was killed with the group; its parent (init or a subreaper) collects it.
  EXPECT_TRUE(lumaquill::test::wait_until([&] {
    std::error_code ec;
    if (!std::filesystem::exists(proc, ec)) return true;
    // A zombie waiting for its new parent counts as ended.
    std::string stat;
    if (FILE* f = std::fopen((proc / "stat").c_str(), "r")) {
      char line[512] = {};
      if (std::fgets(line, sizeof line, f)) stat = line;
      std::fclose(f);
    }
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.size() > close_paren + 2 && stat[close_paren + 2] == 'Z';
  }));
}

}  // namespace
}  // namespace quireline
