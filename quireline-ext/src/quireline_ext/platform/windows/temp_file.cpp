#include "quireline_ext/platform/temp_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quireline {

int TempFile::open_new(const std::filesystem::path& path, int& error) {
  int fd = -1;
  // Exclusive creation; not inherited by programs the agent starts. The file sits in the
  // user's private temporary folder, whose access list it inherits.
  errno_t failed = ::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                               _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (failed != 0) {
    error = failed;
    return -1;
  }
  return fd;
}

long long TempFile::write_some(int fd, std::span<const char> bytes, int& error) {
  unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
  int n = ::_write(fd, bytes.data(), chunk);
  if (n < 0) error = errno;
  return n;
}

int TempFile::close_fd(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

}  // namespace quireline
