/*
 * Converts text between UTF-8 and the UTF-16 of Windows calls, and turns system error codes into
 * readable UTF-8 messages. Messages are fetched in wide form and pass through the same conversion
 * as other text.
 */
#include "quireline_ext/platform/windows/wide_text.h"

#include <windows.h>

#include <cstdio>

#include "quireline_ext/utils/utf8.h"

namespace quireline::windows {

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  // The first call only measures. An explicit length is passed because a string_view need not end
  // in a null, so the size counts no terminator either.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string from_wide(std::wstring_view text) {
  // By hand rather than WideCharToMultiByte, whose treatment of unpaired surrogates differs
  // between Windows versions.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : unit);
  }
  return out;
}

std::string system_message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own pointer in buffer, hence the cast of its
  // address and the LocalFree below. IGNORE_INSERTS is needed because no arguments are supplied
  // for placeholders.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = from_wide(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error 0x%08X", static_cast<unsigned>(code));
    text = fallback;
  }
  return text;
}

// Call it directly after the failing call, before another API call replaces the thread's error
// code.
std::string last_error_message() { return system_message(::GetLastError()); }

}  // namespace quireline::windows
