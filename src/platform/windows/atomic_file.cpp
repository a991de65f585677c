#include "platform/atomic_file.h"

#include <windows.h>

#include <string>

#include "platform/windows/file_handles.h"
#include "quireline_ext/platform/private_dirs.h"

namespace lumaquill::atomic_file {

std::filesystem::path temporary_path(const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  return tmp;
}

quireline::Result<std::optional<std::vector<std::uint8_t>>> read_if_exists(const std::filesystem::path& file) {
  auto content = platform::windows::read_whole_file(file);
  if (!content.ok()) return content.prefixed("read " + file.string() + ": ");
  return content;
}

// The rename is written through (MOVEFILE_WRITE_THROUGH, and ReplaceFileW completes on the disk
// before it returns), so there is no separate flush of the folder as on other systems.
quireline::Status replace(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const std::filesystem::path tmp = temporary_path(file);

  std::string mkdir_error;
  if (!quireline::create_private_directories(folder, &mkdir_error)) {
    return quireline::Err("mkdir " + folder.string() + ": " + mkdir_error);
  }
  // A temporary file left by a crash is stale: the store never reads it.
  ::DeleteFileW(tmp.c_str());
  using Step = platform::windows::WriteFailure::Step;
  if (auto failed = platform::windows::write_flushed_file(tmp, bytes)) {
    const char* step = failed->step == Step::kCreate ? "create" : failed->step == Step::kWrite ? "write" : "sync";
    return quireline::Err(std::string(step) + " " + tmp.string() + ": " + failed->message);
  }
  auto moved = platform::windows::move_over(tmp, file);
  if (!moved.ok()) {
    ::DeleteFileW(tmp.c_str());
    return moved.prefixed("rename -> " + file.string() + ": ");
  }
  return {};
}

}  // namespace lumaquill::atomic_file
