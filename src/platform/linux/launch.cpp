#include "platform/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace lumaquill::platform {
namespace {

// The file that execve should run: `program` itself when it names a path, else the first
// executable of that name in PATH. Resolved before fork, as a forked child of a threaded
// process may only make async-signal-safe calls.
std::string resolve_program(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

// Closes every descriptor from 3 up except `keep`.
void close_from_3_except(int keep, int max_fd) {
  bool closed = (keep <= 3 || ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0) &&
                ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0;
  if (closed) return;
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Runs in the grandchild: only async-signal-safe calls from here to execve. `report_fd`
// (close-on-exec, at least 3) receives errno when execve fails.
[[noreturn]] void exec_detached(const char* file, char* const argv[], const sigset_t& empty_mask, int max_fd,
                                int report_fd) {
  ::setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Descriptors the agent opened without close-on-exec (its listening socket, for one) must
  // not live on in a long-running browser, or they would outlast the agent.
  close_from_3_except(report_fd, max_fd);
  // Ignored signals stay ignored across exec; the program gets the defaults.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  ::execve(file, argv, environ);
  int failure = errno;
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

quireline::Status launch_detached(const std::string& program, const std::vector<std::string>& args) {
  std::string file = resolve_program(program);
  if (file.empty()) return quireline::Err(program.find('/') == std::string::npos ? "not found in PATH" : "not found or not executable");

  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  long open_max = ::sysconf(_SC_OPEN_MAX);
  int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;

  // The program's exec reports through this pipe: its write end closes at a successful exec
  // (close-on-exec) and carries errno after a failed one. Kept clear of the standard streams,
  // which the grandchild points at /dev/null.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return quireline::Err(std::strerror(errno));
  if (report[1] < 3) {
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    if (moved < 0) {
      int failure = errno;
      ::close(report[0]);
      return quireline::Err(std::strerror(failure));
    }
    report[1] = moved;
  }

  // Double fork: the middle process ends at once and is reaped here, so the program becomes
  // the child of init (or of a subreaper) and no SIGCHLD handling of ours is needed; the rest of
  // the agent keeps waiting for its own children (converters, browsers) as usual.
  pid_t middle = ::fork();
  if (middle < 0) {
    int failure = errno;
    ::close(report[0]);
    ::close(report[1]);
    return quireline::Err(std::strerror(failure));
  }
  if (middle == 0) {
    pid_t program_pid = ::fork();
    if (program_pid == 0) exec_detached(file.c_str(), argv.data(), empty_mask, max_fd, report[1]);
    ::_exit(program_pid < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file without a byte: the program runs. Waits only until its exec, never for it.
  int exec_failure = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &exec_failure, sizeof exec_failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) return quireline::Err(std::strerror(exec_failure));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return quireline::Err("could not start a process");
  return quireline::Status();
}

std::vector<std::string> system_opener_command(const std::string& url) { return {"xdg-open", url}; }

quireline::Status open_with_system_opener(const std::string& url) { return launch_detached("xdg-open", {url}); }

std::string_view system_opener_remedy() { return ", or install xdg-utils"; }

}  // namespace lumaquill::platform
