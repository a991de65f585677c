// Whole-file reads and flushed writes with Win32 handles, shared by the agent's file stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace lumaquill::platform::windows {

// The file's bytes, or nothing when it (or its folder) does not exist. The file may be replaced
// or deleted while it is read. Failure: the system's message.
quireline::Result<std::optional<std::vector<std::uint8_t>>> read_whole_file(const std::filesystem::path& file);

// Which step of write_flushed_file failed, and the system's message.
struct WriteFailure {
  enum class Step { kCreate, kWrite, kFlush } step;
  std::string message;
};

// Creates `file` (failing when it exists: the callers name fresh temporary files), writes all
// of `bytes` and flushes them to the disk with FlushFileBuffers. On failure the partial file
// is deleted.
std::optional<WriteFailure> write_flushed_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// Moves `from` over `to` as one step: ReplaceFileW when `to` exists (its access list and
// attributes stay), else MoveFileExW, written through to the disk. Failure: the system's message.
quireline::Status move_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace lumaquill::platform::windows
