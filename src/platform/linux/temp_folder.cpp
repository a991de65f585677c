#include "platform/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/linux/file_descriptor.h"
#include "quireline_ext/platform/private_dirs.h"

namespace lumaquill::platform {
namespace {

using quireline::Err;
using quireline::platform::FileDescriptor;

constexpr std::string_view kTempPrefix = ".tmp";
// Not a temporary file's name: the sweep never takes it.
constexpr const char* kHoldName = "lumaquill-temp.lock";

Err system_error(const std::string& what) { return Err(what + ": " + std::strerror(errno)); }

// Opens `folder` without following a link, and checks what was opened rather than the name,
// which another user could swap between a check and its use. The descriptor is the caller's.
quireline::Result<int> open_own_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Err(folder.string() + " is not a folder of this user");
    return system_error("open " + folder.string());
  }
  FileDescriptor owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error("stat " + folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return Err(folder.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return Err(folder.string() + " has mode " + mode + ", not 0700");
  }
  // The caller's own descriptor of the folder checked; this one closes with `owned`.
  int kept = ::fcntl(owned.get(), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return system_error("open " + folder.string());
  return kept;
}

// Deletes the regular files whose names start with kTempPrefix in the folder open as `dir`.
quireline::Result<std::size_t> sweep(int dir, const std::filesystem::path& folder) {
  // The listing takes a descriptor of its own over; names are removed relative to `dir`.
  int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return system_error("list " + folder.string());
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    auto failed = system_error("list " + folder.string());
    ::close(listed);
    return failed;
  }
  std::size_t removed = 0;
  std::string first_failure;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat info {};
    if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(dir, entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && first_failure.empty()) {
      first_failure = "delete " + (folder / entry->d_name).string() + ": " + std::strerror(errno);
    }
    errno = 0;
  }
  const int listing_error = errno;
  ::closedir(listing);
  if (listing_error != 0) return Err("list " + folder.string() + ": " + std::strerror(listing_error));
  if (!first_failure.empty()) return Err(first_failure);
  return removed;
}

int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

class LinuxTempFolder final : public TempFolder {
 public:
  LinuxTempFolder(std::filesystem::path path, int hold) : path_(std::move(path)), hold_(hold) {}

  const std::filesystem::path& path() const override { return path_; }
  const quireline::Result<std::size_t>& swept() const override { return swept_; }
  int hold() const { return hold_.get(); }
  // Set by take_temp_folder before it hands the folder out; constant afterwards.
  void set_swept(quireline::Result<std::size_t> swept) { swept_ = std::move(swept); }

 private:
  const std::filesystem::path path_;
  const FileDescriptor hold_;  // a shared flock on kHoldName, for the life of this object
  quireline::Result<std::size_t> swept_ = std::size_t{0};
};

}  // namespace

quireline::Result<std::unique_ptr<TempFolder>> take_temp_folder() {
  const std::filesystem::path folder = quireline::temp_directory() / ("lumaquill-" + std::to_string(::getuid()));
  std::string why;
  if (!quireline::create_private_directories(folder, &why)) return Err("mkdir " + folder.string() + ": " + why);
  auto opened = open_own_folder(folder);
  if (!opened) return Err(opened.error());
  const FileDescriptor dir(*opened);
  const int hold = ::openat(dir.get(), kHoldName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (hold < 0) return system_error("open " + (folder / kHoldName).string());
  auto held = std::make_unique<LinuxTempFolder>(folder, hold);  // closes the hold on every way out
  if (flock_retrying(held->hold(), LOCK_EX | LOCK_NB) == 0) {
    // No other agent of the user runs: whatever temporary file is here, an ended run left.
    held->set_swept(sweep(dir.get(), folder));
  } else if (errno != EWOULDBLOCK) {
    return system_error("lock " + (folder / kHoldName).string());
  }
  // Shared from here on, so that the user's other agents take it too and none of them sweeps.
  // Waits only while another agent sweeps.
  if (flock_retrying(held->hold(), LOCK_SH) != 0) return system_error("lock " + (folder / kHoldName).string());
  return std::unique_ptr<TempFolder>(std::move(held));
}

}  // namespace lumaquill::platform
