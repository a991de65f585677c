#include "platform/launch.h"

#include <windows.h>

#include "platform/windows/page_opener.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace lumaquill::platform {

namespace windows {

std::wstring quote_argument(std::wstring_view argument) {
  // The rules of CommandLineToArgvW and the C runtime: backslashes are literal except before a
  // double quote, where they are doubled, and the quote itself is escaped.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

quireline::Status start_detached(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
    return quireline::Err(quireline::windows::last_error_message());
  }
  // Not waited for: the handles go at once, and the system forgets the process when it ends.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

std::wstring open_page_command_line(std::string_view url) {
  // cmd reads its own command line: "start" takes the first quoted word as the window title,
  // hence the empty pair; the address is quoted so that "&" in a query does not end the command.
  return L"cmd /c start \"\" \"" + quireline::windows::to_wide(url) + L"\"";
}

void open_page(std::string_view url) { (void)start_detached(open_page_command_line(url)); }

}  // namespace windows

quireline::Status launch_detached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command_line = windows::quote_argument(quireline::windows::to_wide(program));
  for (const auto& arg : args) command_line += L" " + windows::quote_argument(quireline::windows::to_wide(arg));
  return windows::start_detached(std::move(command_line));
}

std::vector<std::string> system_opener_command(const std::string& url) { return {"cmd", "/c", "start", "", url}; }

// cmd reads its command line by its own rules, not the C runtime's: the line is written whole.
quireline::Status open_with_system_opener(const std::string& url) {
  return windows::start_detached(windows::open_page_command_line(url));
}

std::string_view system_opener_remedy() { return ""; }

}  // namespace lumaquill::platform
