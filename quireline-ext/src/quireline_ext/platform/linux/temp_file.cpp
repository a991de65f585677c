#include "quireline_ext/platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quireline_ext/platform/random.h"

namespace quireline {

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  // 62^6 names: a collision is rare, a run of them means something else is wrong.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + random_alphanumeric(6) + std::string(suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile(fd, std::move(path));
    if (errno != EEXIST) return Err(std::strerror(errno));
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
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status TempFile::write(std::span<const char> bytes) {
  if (fd_ < 0) return Err(std::strerror(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<OwnedPath> TempFile::close_and_release() {
  if (fd_ < 0) return Err(std::strerror(EBADF));
  // close() can report a delayed write error (NFS, full disk): the file is then not whole.
  if (::close(std::exchange(fd_, -1)) != 0) return Err(std::strerror(errno));
  return std::move(path_);
}

}  // namespace quireline
