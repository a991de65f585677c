// Starting outside programs that this process does not wait for.
#pragma once

#include <string>
#include <string_view>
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

// The system's own way of opening an address in the user's browser, as a command: its program
// (which launch_detached looks up) and arguments; the address is the last one.
std::vector<std::string> system_opener_command(const std::string& url);

// Opens `url` the system's way (system_opener_command), without waiting. Errors as
// launch_detached's.
quireline::Status open_with_system_opener(const std::string& url);

// What a user can do when no browser opened: the package that brings the opener.
std::string_view system_opener_remedy();

}  // namespace lumaquill::platform
