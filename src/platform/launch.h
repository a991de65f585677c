// Starting outside programs that this process does not wait for.
#pragma once

#include <string>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace lumaquill::platform {

// Starts `program` (looked up in PATH when it has no slash) with `args` as its arguments,
// each passed as is (no shell), in a session of its own with standard streams on /dev/null.
// Returns once the system has started the program or refused to, without waiting for the
// program itself; it is not a child of this process, so it never stays behind as a zombie.
// An error saying why when it could not be found or started ("not found", or the system's
// text of the failed exec); the program's own outcome is never known.
quireline::Status launch_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace lumaquill::platform
