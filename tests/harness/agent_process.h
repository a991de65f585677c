// The agent binary as a child process with a home of its own: private data, cache and runtime
// folders, a BROWSER that records the page address behind every file the agent has it open, and
// the file secret backend (no display, no session bus). Tests drive it the way a user's session
// does: start, signal, kill, and talk to its management server with the token of the page it
// opened.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/http_client.h"
#include "harness/temp_dir.h"

namespace lumaquill::test {

// Folders shared by successive agents of one test, so a restart finds what the last one stored.
class AgentHome {
 public:
  AgentHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  // The page address of every file the agents of this home asked the browser to open, oldest
  // first.
  std::vector<std::string> pages() const;

 private:
  std::filesystem::path opened() const { return dir_.path() / "opened"; }
  TempDir dir_;
};

struct AgentOptions {
  std::filesystem::path binary;                   // the build's agent when empty
  std::string relay_url = "http://127.0.0.1:9";  // nothing listens there: the feed keeps retrying
  std::optional<std::uint16_t> port;              // LUMAQUILL_PORT; the built-in port otherwise
  // Keeps DBUS_SESSION_BUS_ADDRESS, so the agent finds the test's session bus and keyring.
  bool session_bus = false;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored: writes past it fail with EFBIG, as writes to
  // a full disk fail, and the agent lives on.
  std::optional<std::uint64_t> file_size_limit;
  // Standard error into this file (created or truncated) instead of the test's.
  std::optional<std::filesystem::path> stderr_file;
  // Further variables, or values replacing the home's (BROWSER, for one).
  std::vector<std::pair<std::string, std::string>> environment;
};

// The page address "http://127.0.0.1:<port>/#<token>" taken apart.
struct PageAddress {
  std::uint16_t port = 0;
  std::string token;
};
std::optional<PageAddress> parse_page_address(const std::string& address);

// The agent ends with SIGTERM when the program that started it dies, so no agent outlives a
// crashed test; its standard output goes to the test's standard error, and so does its standard
// error unless the options name a file.
class AgentProcess {
 public:
  AgentProcess(const AgentHome& home, AgentOptions options = {});  // starts the agent
  ~AgentProcess();  // kills it when it still runs, and reaps it
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Changes the running agent's soft RLIMIT_FSIZE (nullopt: up to the hard limit, normally
  // none), as space running out or coming back. True when it was set.
  bool set_file_size_limit(std::optional<std::uint64_t> bytes) const;
  // Waits up to `limit` for the process to end: its wait status, or nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A request to the agent's API as the page makes it: same-origin, with the page's token.
HttpResponse api_call(const PageAddress& page, boost::beast::http::verb method, const std::string& target,
                      std::optional<std::string> json_body = std::nullopt);

}  // namespace lumaquill::test
