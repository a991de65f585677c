/*
 * Makes a single directory with owner-only permissions, counting an already existing path as
 * success.
 */
#include "quireline_ext/platform/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quireline::private_dirs_detail {

bool make_private_directory(const std::filesystem::path& dir, std::string* error) {
  // mkdir creates one level only, so a missing parent fails with ENOENT.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (error) *error = std::strerror(errno);
  return false;
}

}  // namespace quireline::private_dirs_detail
