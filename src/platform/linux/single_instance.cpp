#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/random.h"

namespace lumaquill::platform {
namespace {

constexpr const char* kLockName = "lumaquill.lock";
constexpr const char* kSocketName = "lumaquill.sock";

quireline::Err system_error(const std::string& what) {
  return quireline::Err(what + ": " + std::strerror(errno));
}

// Closes a descriptor when the owner goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) { reset(); fd_ = other.release(); }
    return *this;
  }
  int get() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

 private:
  int fd_;
};

// The address of `name` in the folder open as `folder`, found at `dir`. A socket address holds
// at most 107 bytes of path, less than a runtime folder may take; such a folder is reached
// through this process's descriptor of it, a short path the kernel resolves to the same
// folder (and to the one already opened, should the path change meanwhile).
sockaddr_un socket_address(const Fd& folder, const std::filesystem::path& dir, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = (dir / name).native();
  if (text.size() >= sizeof(address.sun_path)) {
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

quireline::Result<Fd> open_folder(const std::filesystem::path& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return system_error("open " + dir.string());
  return folder;
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(Fd folder, Fd lock, Fd listener)
      : folder_(std::move(folder)), lock_(std::move(lock)), listener_(std::move(listener)) {}

  ~LinuxInstanceLock() override {
    if (waiter_.joinable()) {
      char byte = 0;
      (void)!::write(stop_write_.get(), &byte, 1);
      waiter_.join();
    }
    // Still the lock holder here, so the socket is ours to remove; the lock file stays, since
    // unlinking a lock file lets two processes lock two different files of the same name.
    ::unlinkat(folder_.get(), kSocketName, 0);
  }

  quireline::Status start_waiter(std::function<void()> on_knock) override {
    if (waiter_.joinable()) return quireline::Err("the waiter already runs");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error("pipe");
    stop_read_ = Fd(pipe_fds[0]);
    stop_write_ = Fd(pipe_fds[1]);
    try {
      waiter_ = std::thread([this, on_knock = std::move(on_knock)] { wait_for_knocks(on_knock); });
    } catch (const std::system_error& e) {
      return quireline::Err(std::string("cannot start the waiter thread: ") + e.what());
    }
    return {};
  }

 private:
  void wait_for_knocks(const std::function<void()>& on_knock) {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) {
        // The knocker may have gone before we answered; that still counts as nothing to do.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      connection.reset();
      on_knock();
    }
  }

  Fd folder_;      // the folder of the lock and the socket; constant after construction
  Fd lock_;        // flock held for the life of this object
  Fd listener_;    // non-blocking listening socket; read only by the waiter
  Fd stop_read_;   // written once before the waiter starts
  Fd stop_write_;
  std::thread waiter_;
};

// Binds the listening socket under a temporary name, restricts it to the owner, then renames
// it into place, so a socket that others could reach is never visible at the final name.
quireline::Result<Fd> open_listener(const Fd& folder, const std::filesystem::path& dir) {
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return system_error("socket");
  const std::string temporary = std::string(kSocketName) + "." + quireline::random_hex(6);
  const sockaddr_un address = socket_address(folder, dir, temporary);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return system_error("bind " + (dir / temporary).string());
  }
  if (::fchmodat(folder.get(), temporary.c_str(), 0600, 0) != 0 || ::listen(listener.get(), 16) != 0 ||
      ::renameat(folder.get(), temporary.c_str(), folder.get(), kSocketName) != 0) {
    auto err = system_error("socket " + (dir / kSocketName).string());
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return err;
  }
  return listener;
}

}  // namespace

quireline::Result<std::filesystem::path> instance_directory() {
  auto runtime_dir = quireline::env_var("XDG_RUNTIME_DIR");
  if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir);

  // The temporary directory is shared by every user: the folder must be ours and closed to
  // others, or someone else could hold our lock or answer our knock.
  std::filesystem::path dir = quireline::temp_directory() / ("lumaquill-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system_error("mkdir " + dir.string());
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return system_error("stat " + dir.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return quireline::Err(dir.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return system_error("chmod " + dir.string());
  }
  return dir;
}

quireline::Result<std::unique_ptr<InstanceLock>> try_take_instance_lock(const std::filesystem::path& dir) {
  auto folder = open_folder(dir);
  if (!folder) return quireline::Err(folder.error());
  Fd lock(::openat(folder->get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return system_error("open " + (dir / kLockName).string());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceLock>();
    return system_error("flock " + (dir / kLockName).string());
  }
  // Whatever socket is left at the name belongs to an agent that has ended: the lock says so.
  auto listener = open_listener(*folder, dir);
  if (!listener) return quireline::Err(listener.error());
  return std::unique_ptr<InstanceLock>(
      std::make_unique<LinuxInstanceLock>(std::move(*folder), std::move(lock), std::move(*listener)));
}

quireline::Status knock(const std::filesystem::path& dir) {
  auto folder = open_folder(dir);
  if (!folder) return quireline::Err(folder.error());
  const sockaddr_un address = socket_address(*folder, dir, kSocketName);
  Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.get() < 0) return system_error("socket");
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return system_error("connect");
  }
  return {};
}

}  // namespace lumaquill::platform
