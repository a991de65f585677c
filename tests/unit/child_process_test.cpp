// Helper programs: channels both ways, start failures as texts, and a stop that takes the
// program's whole process group with it.
#include "quireline_ext/platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// A process of someone else's that leads a group of its own, started by the test; it ends when
// the test lets it (with 0) or when something kills it.
class Stranger {
 public:
  // Forks once; when `wanted` > 0, asks the system to hand out that number next (as root, through
  // /proc/sys/kernel/ns_last_pid). Other processes of the machine may take it first: see id().
  explicit Stranger(pid_t wanted) {
    if (wanted > 0) std::ofstream("/proc/sys/kernel/ns_last_pid") << (wanted - 1);
    int hold[2];
    if (::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::close(hold[1]);
      char byte;
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(hold[0]);
    release_ = hold[1];
    // Here as well as in the child: the group exists once either has run, whichever runs first.
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Stranger() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (release_ >= 0) ::close(release_);
  }
  pid_t id() const { return pid_; }
  // Lets it end and collects it: "exited with 0" unless something killed it before.
  std::string let_go() {
    ::close(release_);
    release_ = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return "not collected";
    pid_ = -1;
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Once a helper's leader has been collected its number is free, and a new process may take it
// as the id of a group of its own: stopping the helper afterwards must not reach that group.
TEST(ChildProcess, StopNeverSignalsAGroupThatMayHaveTakenTheLeadersNumber) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "cannot choose process numbers here";
  auto child = start_shell("exit 0", {});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->wait(30s), 0);
  const pid_t number = child->id();

  // Other processes of the machine may take the number first: a few tries. While the helper keeps
  // its leader uncollected, the number stays taken and the stranger gets another one.
  std::unique_ptr<Stranger> stranger;
  for (int attempt = 0; attempt < 50; ++attempt) {
    stranger = std::make_unique<Stranger>(number);
    ASSERT_GT(stranger->id(), 0);
    if (stranger->id() == number) break;
  }
  SCOPED_TRACE(stranger->id() == number ? "the stranger took the leader's number" : "the number stayed taken");

  child->stop(0ms);
  child.reset();
  // Whatever stop() or the helper's end sent has reached the stranger before it can end by itself.
  EXPECT_EQ(stranger->let_go(), "exited with 0") << "the group " << number << " of another process was signalled";
}

}  // namespace
}  // namespace quireline
