// Temporary files that only the user can read, and the ownership of their paths.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quireline_ext/utils/result.h"

namespace quireline {

// The folder temporary files are made in (downloads, composed PDFs, rendered web pages, an
// Office document's PDF beside its download): the one the program chose with use_temp_folder,
// else temp_directory().
std::filesystem::path temp_folder();

// Makes `folder` the temporary files' folder for the rest of the process. Called at start-up,
// before any job runs; files made before then stay where they are.
void use_temp_folder(std::filesystem::path folder);

// Owns a path: the file is deleted when the owner goes away (deletion failures are ignored,
// there is nobody left to tell). Move-only.
class OwnedPath {
 public:
  OwnedPath() = default;
  explicit OwnedPath(std::filesystem::path p) : path_(std::move(p)) {}
  OwnedPath(OwnedPath&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  OwnedPath& operator=(OwnedPath&& o) noexcept {
    if (this != &o) { remove(); path_ = std::exchange(o.path_, {}); }
    return *this;
  }
  OwnedPath(const OwnedPath&) = delete;
  OwnedPath& operator=(const OwnedPath&) = delete;
  ~OwnedPath() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Deletes the file now; the owner is empty afterwards.
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// A temporary file open for writing. It is created exclusively (an existing file of the same
// name is never reused) with permissions 0600, so other users can neither read the document nor
// plant a file at its name. Until release() the file is deleted with this object.
class TempFile {
 public:
  // Creates `dir`/`prefix` + 6 random characters of [A-Za-z0-9] + `suffix`. A name that exists
  // already is drawn again. Errors carry the system's text.
  static Result<TempFile> create(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Writes all bytes, retrying short and interrupted writes. Errors carry the system's text.
  Status write(std::span<const char> bytes);
  // Closes the handle and hands the path to its new owner.
  Result<OwnedPath> close_and_release();

  const std::filesystem::path& path() const { return path_.path(); }

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close_handle();

  // The system's part, in the platform folder. Each gives an errno value on failure.
  // A new file at `path`, created exclusively, for writing only, not inherited; -1 on failure.
  static int open_new(const std::filesystem::path& path, int& error);
  // Writes some of `bytes` (at least one unless it fails); -1 on failure.
  static long long write_some(int fd, std::span<const char> bytes, int& error);
  // 0, or the error closing reported (a delayed write error leaves the file not whole).
  static int close_fd(int fd);

  int fd_ = -1;
  OwnedPath path_;
};

}  // namespace quireline
