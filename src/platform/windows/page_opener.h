// Starting programs without waiting for them, and opening the management page in the user's
// default browser through cmd's "start".
#pragma once

#include <string>
#include <string_view>

#include "quireline_ext/utils/result.h"

namespace lumaquill::platform::windows {

// `argument` as one word of a command line, quoted where needed so that the C runtime and
// CommandLineToArgvW read it back unchanged.
std::wstring quote_argument(std::wstring_view argument);

// Starts the command line without a console window and releases the process at once.
// Failure: the system's message.
quireline::Status start_detached(std::wstring command_line);

// The command line that opens `url`: cmd, /c, start, "" and the address in double quotes,
// each separated by one space.
std::wstring open_page_command_line(std::string_view url);

// Opens `url` in the default browser. A failure to start cmd is ignored: nothing can be done
// about it, and the next click tries again.
void open_page(std::string_view url);

}  // namespace lumaquill::platform::windows
