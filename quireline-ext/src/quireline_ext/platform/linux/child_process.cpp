// Helper programs are started with posix_spawn, in a new process group, with their channels as
// Unix socket pairs: unlike a pipe, a socket written with MSG_NOSIGNAL cannot kill the agent with
// SIGPIPE when the helper is gone.
#include "quireline_ext/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace quireline {
namespace {

// The agent's ends are moved this high before the spawn, so that no end can sit on a descriptor
// number that a channel takes in the child.
constexpr int kFirstAgentDescriptor = 100;

std::string system_error(int code) { return std::strerror(code); }

// The agent's environment with the program's changes.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

class SpawnedProcess final : public ChildProcess {
 public:
  SpawnedProcess(pid_t pid, std::map<int, int> channels) : pid_(pid), channels_(std::move(channels)) {
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~SpawnedProcess() override {
    stop(std::chrono::milliseconds(2000));
    for (auto& [child_fd, fd] : channels_) {
      if (fd >= 0) ::close(fd);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  int id() const override { return pid_; }

  Status write(int child_fd, std::string_view bytes) override {
    const int fd = agent_end(child_fd);
    if (fd < 0) return Err("Channel closed");
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return Err(system_error(errno));
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
  }

  ChildRead read(int child_fd, char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
    const int fd = agent_end(child_fd);
    if (fd < 0) return {0, true};
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {0, ready < 0};
      ssize_t got = ::recv(fd, buffer, size, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {0, true};
      return {static_cast<std::size_t>(got), false};
    }
  }

  void close_channel(int child_fd) override {
    auto it = channels_.find(child_fd);
    if (it == channels_.end() || it->second < 0) return;
    // Shut down rather than closed: a read in another thread keeps a valid descriptor.
    ::shutdown(it->second, SHUT_RDWR);
  }

  bool running() override { return !wait(std::chrono::milliseconds(0)).has_value(); }

  // Sees the program's end without collecting it: the leader stays a zombie, which keeps its
  // process id, and with it the id of its group, from being handed to anyone else until stop()
  // has killed what the group still holds.
  std::optional<int> wait(std::chrono::milliseconds limit) override {
    std::lock_guard lock(reap_mutex_);
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid_) {
        exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return exit_code_;
      }
      if (r < 0 && errno != EINTR) {
        // Collected by someone else: its id may name another process's group by now.
        exit_code_ = -1;
        collected_ = true;
        return exit_code_;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      }
    }
  }

  void stop(std::chrono::milliseconds grace) override {
    if (!wait(std::chrono::milliseconds(0))) {
      signal_group(SIGTERM);
      if (!wait(grace)) {
        signal_group(SIGKILL);
        wait(std::chrono::milliseconds(60'000));
      }
    }
    std::lock_guard lock(reap_mutex_);
    if (collected_) return;
    // Whatever the leader left behind in its group (a forked office process, a browser's
    // renderers) goes too, while the leader's zombie still holds the group's id; harmless when
    // the group is already empty.
    ::kill(-pid_, SIGKILL);
    if (!exit_code_) return;  // a leader that outlived even SIGKILL stays ours to stop again
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    collected_ = true;
  }

 private:
  // Only while the leader is uncollected: its id cannot then name anyone else's group.
  void signal_group(int signal_number) {
    std::lock_guard lock(reap_mutex_);
    if (!collected_) ::kill(-pid_, signal_number);
  }

  int agent_end(int child_fd) const {
    auto it = channels_.find(child_fd);
    return it == channels_.end() ? -1 : it->second;
  }

  const pid_t pid_;
  const std::map<int, int> channels_;  // child's descriptor -> the agent's end; fixed at start
  int pidfd_ = -1;                     // to wait without polling; -1 on kernels without pidfd_open
  std::mutex reap_mutex_;
  std::optional<int> exit_code_;       // guarded by reap_mutex_: known once the leader ended
  bool collected_ = false;             // guarded by reap_mutex_: its id no longer names our group
};

// Undoes a failed start.
struct SpawnParts {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  std::vector<int> child_ends;
  std::map<int, int> agent_ends;
  bool ok = false;
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : child_ends) ::close(fd);
    if (!ok) {
      for (auto& [child_fd, fd] : agent_ends) ::close(fd);
    }
  }
};

int move_high(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstAgentDescriptor);
  ::close(fd);
  return moved;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildProgram& program) {
  SpawnParts parts;
  posix_spawn_file_actions_init(&parts.actions);
  posix_spawnattr_init(&parts.attributes);

  int highest = 2;
  for (int child_fd : program.channels) {
    if (child_fd < 0 || child_fd >= kFirstAgentDescriptor) return Err("Invalid channel " + std::to_string(child_fd));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Err(system_error(errno));
    const int agent_end = move_high(pair[0]);
    const int child_end = move_high(pair[1]);
    if (agent_end >= 0) parts.agent_ends[child_fd] = agent_end;
    if (child_end >= 0) parts.child_ends.push_back(child_end);
    if (agent_end < 0 || child_end < 0) return Err(system_error(EMFILE));
    posix_spawn_file_actions_adddup2(&parts.actions, child_end, child_fd);
    highest = std::max(highest, child_fd);
  }
  auto is_channel = [&](int fd) {
    return std::find(program.channels.begin(), program.channels.end(), fd) != program.channels.end();
  };
  for (int fd = 0; fd <= highest; ++fd) {
    if (is_channel(fd) || (fd == 2 && program.inherit_stderr)) continue;
    posix_spawn_file_actions_addopen(&parts.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Descriptors the agent opened without close-on-exec must not outlive it in a long-running helper.
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, highest + 1);
  if (!program.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&parts.actions, program.working_dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&parts.attributes, &none);
  posix_spawnattr_setsigdefault(&parts.attributes, &all);
  posix_spawnattr_setpgroup(&parts.attributes, 0);
  posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{program.program.string()};
  args.insert(args.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(program.environment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.program.c_str(), &parts.actions, &parts.attributes, argv.data(), envp.data());
  if (rc != 0) return Err(system_error(rc));
  parts.ok = true;
  return std::unique_ptr<ChildProcess>(std::make_unique<SpawnedProcess>(pid, std::move(parts.agent_ends)));
}

}  // namespace quireline
