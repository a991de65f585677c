// Whole-file reads and crash-safe whole-file replacement for the agent's stores.
//
// A replacement writes `<file>.tmp`, flushes it to disk, renames it over `file` and flushes
// the folder, so that after a crash at any moment `file` holds either its old or its new
// content. Each failure text names the step and the path it failed on, followed by the
// system's message. All calls block on the disk: call them from the blocking pool. Two
// replacements of the same file must not run at once (they share the temporary name); the
// store that owns the file serialises them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace lumaquill::atomic_file {

// The file's bytes, or nothing when it does not exist.
// Failure: "read <file>: <system message>".
quireline::Result<std::optional<std::vector<std::uint8_t>>> read_if_exists(const std::filesystem::path& file);

// Puts `bytes` in place of `file` (created 0600; its folder and missing parents 0700).
// Failures, by step: "mkdir <folder>: …", "create <file>.tmp: …", "write <file>.tmp: …",
// "sync <file>.tmp: …", "rename -> <file>: …", "sync <folder>: …". Before the rename the old
// file is untouched; a failed folder flush comes after it, when the new content is in place
// but may not yet survive a power loss.
quireline::Status replace(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

// The temporary path that replace() writes before the rename.
std::filesystem::path temporary_path(const std::filesystem::path& file);

}  // namespace lumaquill::atomic_file
