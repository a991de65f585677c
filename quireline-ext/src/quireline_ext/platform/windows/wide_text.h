// Text at the Windows interfaces: UTF-16 there, UTF-8 everywhere else in the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quireline::windows {

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD.
std::wstring to_wide(std::string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string from_wide(std::wstring_view text);

// The system's message for a Win32 error code or an HRESULT, without the trailing line break;
// "error <code>" when the system has none.
std::string system_message(std::uint32_t code);

// system_message(GetLastError()).
std::string last_error_message();

}  // namespace quireline::windows
