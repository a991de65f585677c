#include "quireline_ext/platform/temp_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "quireline_ext/platform/random.h"

namespace quireline {

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  // 62^6 names: a collision is rare, a run of them means something else is wrong.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + random_alphanumeric(6) + std::string(suffix));
    int fd = -1;
    // Exclusive creation; not inherited by programs the agent starts. The file sits in the
    // user's private temporary folder, whose access list it inherits.
    errno_t failed = ::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                 _SH_DENYWR, _S_IREAD | _S_IWRITE);
    if (failed == 0) return TempFile(fd, std::move(path));
    if (failed != EEXIST) return Err(std::strerror(failed));
  }
  return Err(std::strerror(EEXIST));
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    close_handle();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

TempFile::~TempFile() { close_handle(); }

void TempFile::close_handle() {
  if (fd_ >= 0) ::_close(std::exchange(fd_, -1));
}

Status TempFile::write(std::span<const char> bytes) {
  if (fd_ < 0) return Err(std::strerror(EBADF));
  while (!bytes.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    int n = ::_write(fd_, bytes.data(), chunk);
    if (n < 0) return Err(std::strerror(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<OwnedPath> TempFile::close_and_release() {
  if (fd_ < 0) return Err(std::strerror(EBADF));
  if (::_close(std::exchange(fd_, -1)) != 0) return Err(std::strerror(errno));
  return std::move(path_);
}

}  // namespace quireline
