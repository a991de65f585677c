// The agent binary as a whole process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness/temp_dir.h"

namespace {

// Starts the agent with a private data folder; returns its pid.
pid_t start_agent(const std::filesystem::path& home) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("APPDATA", (home / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::setenv("BROWSER", "/bin/true", 1);
    std::string binary = std::string(LUMAQUILL_BINARY_DIR) + "/lumaquill";
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits up to `limit` for the process to end; its wait status, or -1 on time-out.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace

TEST(AgentProcess, EndsWithCodeZeroOnTerminationSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    lumaquill::test::TempDir home;
    pid_t pid = start_agent(home.path());
    ASSERT_GT(pid, 0);
    // Still running after start-up: it waits for work rather than exiting on its own.
    ASSERT_EQ(wait_for(pid, std::chrono::milliseconds(300)), -1) << "the agent ended by itself";
    ::kill(pid, sig);
    int status = wait_for(pid, std::chrono::seconds(10));
    ASSERT_NE(status, -1) << "no exit after signal " << sig;
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
  }
}
