/*
 * Creates randomly named temporary files, writes them through a descriptor and passes their path
 * on. A TempFile holds the descriptor beside an OwnedPath that deletes the file, so an object
 * dropped midway closes the descriptor first and then removes the file. After close_and_release
 * the descriptor is -1 and further writes fail with EBADF.
 */
#include "quireline_ext/platform/temp_file.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/random.h"

namespace quireline {

namespace {

std::mutex chosen_folder_mutex;
std::filesystem::path chosen_folder;  // guarded by chosen_folder_mutex; empty until chosen

}  // namespace

std::filesystem::path temp_folder() {
  {
    std::lock_guard lock(chosen_folder_mutex);
    if (!chosen_folder.empty()) return chosen_folder;
  }
  return temp_directory();
}

void use_temp_folder(std::filesystem::path folder) {
  std::lock_guard lock(chosen_folder_mutex);
  chosen_folder = std::move(folder);
}

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  // 62^6 names: a collision is rare, a run of them means something else is wrong.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + random_alphanumeric(6) + std::string(suffix));
    int error = 0;
    int fd = open_new(path, error);
    if (fd >= 0) return TempFile(fd, std::move(path));
    // Only a taken name is worth another draw; any other error ends the loop at once.
    if (error != EEXIST) return Err(std::strerror(error));
  }
  return Err(std::strerror(EEXIST));
}

// The -1 left in the source keeps its destructor from closing the descriptor this object now owns.
TempFile::TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Closed before path_ is assigned, because that assignment deletes the old file.
    close_handle();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

TempFile::~TempFile() { close_handle(); }

void TempFile::close_handle() {
  if (fd_ >= 0) close_fd(std::exchange(fd_, -1));
}

Status TempFile::write(std::span<const char> bytes) {
  if (fd_ < 0) return Err(std::strerror(EBADF));
  while (!bytes.empty()) {
    int error = 0;
    long long n = write_some(fd_, bytes, error);
    if (n < 0) return Err(std::strerror(error));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<OwnedPath> TempFile::close_and_release() {
  if (fd_ < 0) return Err(std::strerror(EBADF));
  // fd_ is given up before the result is known, so a failed close is not repeated; path_ then
  // stays here and the file goes with this object.
  if (int error = close_fd(std::exchange(fd_, -1)); error != 0) return Err(std::strerror(error));
  return std::move(path_);
}

}  // namespace quireline
