// Folders only the user may enter.
#pragma once

#include <filesystem>
#include <string>

namespace quireline {

// Creates `dir` and any missing parents, each new folder with owner-only access (0700);
// folders that already exist are left as they are. On failure returns false and, when
// `error` is given, the system's message.
bool create_private_directories(const std::filesystem::path& dir, std::string* error = nullptr);

namespace private_dirs_detail {
// The system's part (platform folder): one folder with owner-only access; one that exists
// already is no failure.
bool make_private_directory(const std::filesystem::path& dir, std::string* error);
}  // namespace private_dirs_detail

}  // namespace quireline
