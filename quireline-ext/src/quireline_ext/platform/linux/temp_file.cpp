/*
 * Creates, writes and closes a file through POSIX calls, handing errno back as a value.
 */
#include "quireline_ext/platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quireline {

int TempFile::open_new(const std::filesystem::path& path, int& error) {
  // With O_EXCL an existing path, even a dangling symlink, fails with EEXIST.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) error = errno;
  return fd;
}

// Only EINTR is retried; a short write returns its smaller count as is.
long long TempFile::write_some(int fd, std::span<const char> bytes, int& error) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return n;
    if (errno != EINTR) {
      error = errno;
      return -1;
    }
  }
}

int TempFile::close_fd(int fd) {
  // close() can report a delayed write error (NFS, full disk).
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace quireline
