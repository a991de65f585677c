// Small files only the user may read (0600, in 0700 folders), replaced atomically so that a
// crash leaves either the old or the new content, never a mix.
//
// Failure texts are the system's message (strerror). All calls block on the disk: call from
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace lumaquill {

// The whole content, or nothing when the file does not exist.
quireline::Result<std::optional<std::vector<std::uint8_t>>> read_file_if_exists(const std::filesystem::path& file);

// Writes `<file>.tmp-<random>`, fsyncs it, renames it over `file` and fsyncs the folder. The
// folder is created (0700) when missing.
quireline::Status write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> data);

// Like write_private_file, but never replaces: when `file` already exists it is left alone
// and the result is false. True when this call created it.
quireline::Result<bool> create_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> data);

// Removes the file and fsyncs its folder; a missing file is not a failure.
quireline::Status remove_file_if_exists(const std::filesystem::path& file);

// The names of the regular files in `dir` (no folders), in the order the system lists them;
// a missing folder has none.
quireline::Result<std::vector<std::string>> list_file_names(const std::filesystem::path& dir);

}  // namespace lumaquill
