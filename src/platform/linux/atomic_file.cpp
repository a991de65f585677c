/*
 * Reads whole files into memory and replaces them so that the old content stays in place until the
 * new bytes are complete on disk. replace() writes a sibling file, flushes and closes it, renames
 * it over the target, then flushes the folder; each step relies on the one before. A failure comes
 * back as text naming the step, the path and the system's reason.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quireline_ext/platform/linux/file_descriptor.h"
#include "quireline_ext/platform/private_dirs.h"

namespace lumaquill::atomic_file {

namespace {

using quireline::platform::FileDescriptor;

quireline::Err step_failed(const char* step, const std::string& what, int error_number) {
  return quireline::Err(std::string(step) + " " + what + ": " + std::strerror(error_number));
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  // Appends to the full name, so a.json becomes a.json.tmp in the same folder; rename() cannot
  // cross filesystems.
  tmp += ".tmp";
  return tmp;
}

quireline::Result<std::optional<std::vector<std::uint8_t>>> read_if_exists(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file gives an empty optional, while an existing empty file gives an empty vector.
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return step_failed("read", file.string(), errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return step_failed("read", file.string(), errno);
  std::vector<std::uint8_t> bytes;
  // The size is only a hint for the buffer: the loop reads until end of file.
  bytes.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    // With no room left, read() would be asked for 0 bytes and its 0 would pass for end of file. A
    // 10-byte file starts with 11 bytes, so the final read has room without growing.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_failed("read", file.string(), errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

quireline::Status replace(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // A bare file name has an empty parent, which open() would reject.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const std::filesystem::path tmp = temporary_path(file);

  std::string mkdir_error;
  if (!quireline::create_private_directories(folder, &mkdir_error)) {
    return quireline::Err("mkdir " + folder.string() + ": " + mkdir_error);
  }

  FileDescriptor out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return step_failed("create", tmp.string(), errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return step_failed("write", tmp.string(), errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on a partial
  // file.
  if (::fsync(out.get()) != 0) return step_failed("sync", tmp.string(), errno);
  // Some filesystems report a failed write only at close, so this too is checked before the old
  // file is given up.
  if (out.close_now() != 0) return step_failed("write", tmp.string(), errno);

  if (::rename(tmp.c_str(), file.c_str()) != 0) return step_failed("rename ->", file.string(), errno);

  // The rename itself lives in the folder: without this flush a power loss could bring the
  // old name back.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return step_failed("sync", folder.string(), errno);
  return {};
}

}  // namespace lumaquill::atomic_file
