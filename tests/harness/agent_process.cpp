/*
 * Runs the agent as a child process in a home folder of its own and talks to it as its page would.
 * AgentHome installs a script as the browser, which records page addresses; parse_page_address
 * splits one into the port and token that api_call uses. AgentProcess prepares environment, limits
 * and files, then forks and executes the binary. status_ is set once wait() has reaped the child,
 * and later calls check it so that they do not touch a process number the system may have reused.
 */
#include "harness/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <regex>

#include "harness/wait.h"

namespace lumaquill::test {

AgentHome::AgentHome() {
  // The agent hands its browser a file that leads to the page; the page's address is read from
  // it at once, as a browser would, before the file changes. The home's path has nothing that a
  // file address escapes. What is no such file is kept as it came.
  auto browser = dir_.path() / "browser.sh";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable.
  std::ofstream(browser) << "#!/bin/sh\n"
                            "address=$(grep -o -m 1 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' \"${1#file://}\" 2>/dev/null)\n"
                            "printf '%s\\n' \"${address:-$1}\" >> '" << opened().string() << "'\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
}

std::vector<std::string> AgentHome::pages() const {
  // Before the first page is opened the file does not exist and the list is empty, so callers can
  // poll this.
  std::vector<std::string> lines;
  std::ifstream in(opened());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<PageAddress> parse_page_address(const std::string& address) {
  static const std::regex shape(R"(http://127\.0\.0\.1:([1-9][0-9]{0,4})/#([0-9a-f]{16}))");
  std::smatch match;
  if (!std::regex_match(address, match, shape)) return std::nullopt;
  auto port = std::stoul(match[1].str());
  // The pattern allows any five digits without a leading zero, so 70000 gets this far and has to
  // be refused before the cast would wrap it.
  if (port > 65535) return std::nullopt;
  return PageAddress{static_cast<std::uint16_t>(port), match[2].str()};
}

AgentProcess::AgentProcess(const AgentHome& home, AgentOptions options) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  const auto& p = home.path();
  std::vector<std::pair<std::string, std::string>> environment = {
      {"HOME", p.string()},
      {"APPDATA", (p / "appdata").string()},
      {"LOCALAPPDATA", (p / "local").string()},
      {"XDG_RUNTIME_DIR", p.string()},
      {"XDG_DATA_HOME", (p / "data").string()},
      {"XDG_CACHE_HOME", (p / "cache").string()},
      {"BROWSER", (p / "browser.sh").string()},
      {"LUMAQUILL_RELAY_URL", options.relay_url},
  };
  if (options.port) environment.emplace_back("LUMAQUILL_PORT", std::to_string(*options.port));
  for (const auto& [key, value] : options.environment) {
    // Replaces in place, so a name appears once. Options come last and can override even the port
    // set above.
    auto same = std::find_if(environment.begin(), environment.end(), [&](const auto& e) { return e.first == key; });
    if (same != environment.end()) {
      same->second = value;
    } else {
      environment.emplace_back(key, value);
    }
  }
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    // Inherited variables dropped whether or not a new value is set, so that the tester's own
    // session, display or port does not leak into the agent.
    bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
                    (name == "DBUS_SESSION_BUS_ADDRESS" && !options.session_bus) || name == "LUMAQUILL_PORT" ||
                    name == "JOURNAL_STREAM";
    for (const auto& [key, value] : environment) replaced = replaced || key == name;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
  // Points into the strings of entries, which must not be changed or grow from here until execve.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = options.binary.empty() ? std::string(LUMAQUILL_BINARY_DIR) + "/lumaquill"
                                              : options.binary.string();
  char* argv[] = {binary.data(), nullptr};
  const bool limit_size = options.file_size_limit.has_value();
  rlimit size_limit{};
  if (limit_size) {
    ::getrlimit(RLIMIT_FSIZE, &size_limit);  // the hard limit stays, so the limit can be lifted
    // A soft limit above the hard one would make setrlimit fail, so it is capped.
    size_limit.rlim_cur = std::min(static_cast<rlim_t>(*options.file_size_limit), size_limit.rlim_max);
  }
  int error_fd = -1;
  if (options.stderr_file) {
    // Opened before the fork so that a failure can still throw in the test. O_CLOEXEC drops this
    // descriptor at execve, while the copy made by dup2 stays open.
    error_fd = ::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (error_fd < 0) throw std::runtime_error("cannot create " + options.stderr_file->string());
  }

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // _exit is used in the child because exit would run the test program's exit handlers and flush
    // its copied buffers a second time.
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (limit_size) {
      ::signal(SIGXFSZ, SIG_IGN);  // an ignored disposition survives execve
      if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(126);
    }
    // Must follow the redirection of standard output, which is meant to get the test's standard
    // error and not this file.
    if (error_fd >= 0) ::dup2(error_fd, STDERR_FILENO);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (error_fd >= 0) ::close(error_fd);
}

AgentProcess::~AgentProcess() {
  // A child that wait() has reaped must not be killed or waited for again. Otherwise the kill is
  // followed by a blocking waitpid, which leaves no zombie behind.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void AgentProcess::signal(int number) const {
  // The check for a positive number matters: kill with -1 would signal every process this user may
  // signal.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

bool AgentProcess::set_file_size_limit(std::optional<std::uint64_t> bytes) const {
  if (pid_ <= 0 || status_) return false;
  // Only the soft limit moves: lowering the hard one could not be undone without
  // CAP_SYS_RESOURCE, so space could never return.
  rlimit limit{};
  if (::prlimit(pid_, RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
  // Without a value the soft limit goes up to the hard one, which an unprivileged process is
  // allowed to do.
  limit.rlim_cur = bytes ? std::min(static_cast<rlim_t>(*bytes), limit.rlim_max) : limit.rlim_max;
  return ::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) == 0;
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds limit) {
  wait_until(
      [&] {
        int status = 0;
        // A child can be reaped only once, so status_ is tested first and later calls return the
        // stored value. WNOHANG gives 0 while the agent runs, which keeps the polling going until
        // the limit.
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      limit);
  return status_;
}

HttpResponse api_call(const PageAddress& page, boost::beast::http::verb method, const std::string& target,
                      std::optional<std::string> json_body) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = {{"x-auth-token", page.token},
                     {"Origin", "http://127.0.0.1:" + std::to_string(page.port)},
                     {"Sec-Fetch-Site", "same-origin"}};
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(json_body);
  }
  return http_call(page.port, request);
}

}  // namespace lumaquill::test
