// The agent binary as a whole process: start-up, the single instance, the page it opens, the
// taken port, and the end on SIGTERM.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A private home for one agent: data folders, runtime folder, and a BROWSER that writes each
// address it is given as one line of `opened`.
struct AgentHome {
  lumaquill::test::TempDir dir;
  std::filesystem::path opened() const { return dir.path() / "opened"; }

  AgentHome() {
    auto browser = dir.path() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  }

  std::vector<std::string> pages() const {
    std::vector<std::string> lines;
    std::ifstream in(opened());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

pid_t start_agent(const AgentHome& home, const std::string& port = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    const auto& p = home.dir.path();
    ::setenv("HOME", p.c_str(), 1);
    ::setenv("APPDATA", (p / "appdata").c_str(), 1);
    ::setenv("LOCALAPPDATA", (p / "local").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", p.c_str(), 1);
    ::setenv("BROWSER", (p / "browser.sh").c_str(), 1);
    ::setenv("LUMAQUILL_RELAY_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!port.empty()) ::setenv("LUMAQUILL_PORT", port.c_str(), 1);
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
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(AgentProcess, OpensOnePageAndASecondStartReopensItAndLeaves) {
  AgentHome home;
  pid_t first = start_agent(home);
  ASSERT_TRUE(eventually([&] { return home.pages().size() == 1; })) << "no page opened";
  const std::regex address(R"(http://127\.0\.0\.1:[1-9][0-9]*/#[0-9a-f]{16})");
  EXPECT_TRUE(std::regex_match(home.pages()[0], address)) << home.pages()[0];

  pid_t second = start_agent(home);
  int status = wait_for(second, 10s);
  ASSERT_NE(status, -1) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(eventually([&] { return home.pages().size() == 2; })) << "the running agent opened no page";
  EXPECT_EQ(home.pages()[1], home.pages()[0]);  // same token: no page was ever open to rotate it
  EXPECT_EQ(wait_for(first, 100ms), -1) << "the first agent ended";

  ::kill(first, SIGTERM);
  auto sent = std::chrono::steady_clock::now();
  status = wait_for(first, 10s);
  ASSERT_NE(status, -1) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The shutdown event gets its second to reach open pages.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);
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
  pid_t pid = start_agent(home, std::to_string(ntohs(address.sin_port)));
  int status = wait_for(pid, 15s);
  ::close(holder);
  ASSERT_NE(status, -1) << "the agent kept running on a taken port";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(home.pages().empty());
}

TEST(AgentProcess, EndsWithCodeZeroOnSigint) {
  AgentHome home;
  pid_t pid = start_agent(home);
  ASSERT_TRUE(eventually([&] { return home.pages().size() == 1; }));
  ::kill(pid, SIGINT);
  int status = wait_for(pid, 10s);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
