/*
 * Walks up from the requested folder collecting those that do not exist, then creates them in
 * reverse, outermost first, so that each parent is there before its child.
 */
#include "quireline_ext/platform/private_dirs.h"

#include <system_error>
#include <vector>

namespace quireline {

bool create_private_directories(const std::filesystem::path& dir, std::string* error) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!private_dirs_detail::make_private_directory(*it, error)) return false;
  }
  // A plain file at `dir` counts as existing in the walk above, so it is caught here.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (error) *error = ec ? ec.message() : std::make_error_code(std::errc::not_a_directory).message();
    return false;
  }
  return true;
}

}  // namespace quireline
