/*
 * Stores files readable by their owner alone, and reads, lists and removes them. Both ways of
 * writing first build a complete, synced temporary file beside the target; they differ in how it
 * gets its final name: a rename replaces what is there, a hard link refuses to. Changes to names
 * are followed by a sync of the folder. A missing file or folder counts as an empty result or as
 * success, not as an error.
 */
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quireline_ext/platform/linux/file_descriptor.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/platform/random.h"

namespace lumaquill {
namespace {

using quireline::Err;
using quireline::platform::FileDescriptor;

std::string system_message(int error_number) { return std::strerror(error_number); }

// One write() may take only part of the data, so the loop goes on from the first unwritten byte.
quireline::Status write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(system_message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A rename or unlink is durable only once the folder itself reaches the disk.
quireline::Status sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Err(system_message(errno));
  if (::fsync(fd.get()) != 0) return Err(system_message(errno));
  return {};
}

// Writes a complete, synced temporary file next to `file` and returns its path.
quireline::Result<std::filesystem::path> write_temporary(const std::filesystem::path& file,
                                                        std::span<const std::uint8_t> data) {
  std::filesystem::path dir = file.parent_path();
  std::string error;
  if (!dir.empty() && !quireline::create_private_directories(dir, &error)) return Err(error);
  std::filesystem::path temp = file;
  // The random suffix gives concurrent writers of one target separate temporary files.
  temp += ".tmp-" + quireline::random_hex(8);
  // O_EXCL refuses an existing name, a symbolic link included, and mode 0600 applies from
  // creation, so the content is never open to other users.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Err(system_message(errno));
  auto written = write_all(fd.get(), data);
  // The first failure is kept and skips the later steps; the temporary file is then removed.
  if (written.ok() && ::fsync(fd.get()) != 0) written = Err(system_message(errno));
  if (written.ok() && fd.close_now() != 0) written = Err(system_message(errno));
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return Err(written.error());
  }
  return temp;
}

}  // namespace

quireline::Result<std::optional<std::vector<std::uint8_t>>> read_file_if_exists(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // An empty optional means no file; an empty file yields an empty vector.
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return Err(system_message(errno));
  }
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(system_message(errno));
    }
    if (n == 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(content));
}

quireline::Status write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> data) {
  auto temp = write_temporary(file, data);
  if (!temp.ok()) return Err(temp.error());
  if (::rename(temp->c_str(), file.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno.
    int error_number = errno;
    ::unlink(temp->c_str());
    return Err(system_message(error_number));
  }
  // An error from here comes after the rename: the new content is already in place, but may not
  // survive a power loss.
  return sync_directory(file.parent_path().empty() ? "." : file.parent_path());
}

// Gives true when this call created the file and false when the name was taken, in which case the
// existing file is left untouched.
quireline::Result<bool> create_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> data) {
  auto temp = write_temporary(file, data);
  if (!temp.ok()) return Err(temp.error());
  // link() refuses to replace, so two racing creators end with exactly one file.
  int rc = ::link(temp->c_str(), file.c_str());
  // The temporary name goes in either case: after a successful link the content lives on under the
  // final name, and after a failure it is not needed. The link's errno is kept across the unlink.
  int error_number = errno;
  ::unlink(temp->c_str());
  if (rc != 0) {
    if (error_number == EEXIST) return false;
    return Err(system_message(error_number));
  }
  auto synced = sync_directory(file.parent_path().empty() ? "." : file.parent_path());
  if (!synced.ok()) return Err(synced.error());
  return true;
}

quireline::Status remove_file_if_exists(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) {
    // Nothing was removed, so the folder needs no sync.
    if (errno == ENOENT) return {};
    return Err(system_message(errno));
  }
  return sync_directory(file.parent_path().empty() ? "." : file.parent_path());
}

// Gives bare names of regular files, in whatever order the folder yields them; subfolders and
// symbolic links are left out.
quireline::Result<std::vector<std::string>> list_file_names(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>();
    return Err(system_message(errno));
  }
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, as the work in the loop may set it.
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    bool regular = entry->d_type == DT_REG;
    // Some filesystems do not fill in the type, so it is looked up, without following links, to
    // match the DT_REG test. An entry that vanished meanwhile fails the lookup and is skipped.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      regular = ::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) names.push_back(std::move(name));
    errno = 0;
  }
  int error_number = errno;
  ::closedir(handle);
  // A listing cut short by an error is discarded rather than returned as if complete.
  if (error_number != 0) return Err(system_message(error_number));
  return names;
}

}  // namespace lumaquill
