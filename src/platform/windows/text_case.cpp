#include "platform/text_case.h"

#include <windows.h>

#include "quireline_ext/platform/windows/wide_text.h"
#include "quireline_ext/platform/environment.h"

namespace lumaquill {

// The system's linguistic lowercase of the invariant locale. Text that is not valid UTF-8 is
// copied as it is rather than have its bytes replaced.
void append_lowercase(std::string& out, std::string_view text) {
  if (text.empty()) return;
  if (!quireline::is_valid_utf8(text)) {
    out.append(text);
    return;
  }
  std::wstring wide = quireline::windows::to_wide(text);
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                             nullptr, nullptr, 0);
  if (size <= 0) {
    out.append(text);
    return;
  }
  std::wstring lower(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.c_str(), static_cast<int>(wide.size()), lower.data(), size,
                  nullptr, nullptr, 0);
  out += quireline::windows::from_wide(lower);
}

}  // namespace lumaquill
