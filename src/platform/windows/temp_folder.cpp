#include "platform/temp_folder.h"

#include <windows.h>

#include <string>

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/platform/windows/wide_text.h"

// The user's temporary folder (GetTempPathW: %TEMP%, in the profile) admits only the user,
// SYSTEM and administrators; the agent's folder inherits that. Still, a link or junction at its
// name would lead the sweep elsewhere: neither is used.
namespace lumaquill::platform {
namespace {

using quireline::Err;
using quireline::windows::last_error_message;

constexpr std::wstring_view kTempPrefix = L".tmp";
// Not a temporary file's name: the sweep never takes it.
constexpr const wchar_t* kHoldName = L"lumaquill-temp.lock";

quireline::Status check_folder(const std::filesystem::path& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Err("open " + folder.string() + ": " + last_error_message());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Err(folder.string() + " is not a folder of this user");
  }
  return {};
}

// Deletes the plain files whose names start with kTempPrefix in `folder`.
quireline::Result<std::size_t> sweep(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = folder / (std::wstring(kTempPrefix) + L"*");
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::size_t{0};
    return Err("list " + folder.string() + ": " + last_error_message());
  }
  std::size_t removed = 0;
  std::string first_failure;
  do {
    const std::wstring_view name = found.cFileName;
    // Plain files only: no folder, and no link, which would delete nothing of ours.
    if (!name.starts_with(kTempPrefix) ||
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      continue;
    }
    const std::filesystem::path file = folder / std::wstring(name);
    if (::DeleteFileW(file.c_str())) {
      ++removed;
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND && first_failure.empty()) {
      first_failure = "delete " + file.string() + ": " + last_error_message();
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  if (!first_failure.empty()) return Err(first_failure);
  return removed;
}

bool lock_first_byte(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  return ::LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

class WindowsTempFolder final : public TempFolder {
 public:
  WindowsTempFolder(std::filesystem::path path, HANDLE hold) : path_(std::move(path)), hold_(hold) {}
  ~WindowsTempFolder() override { ::CloseHandle(hold_); }

  const std::filesystem::path& path() const override { return path_; }
  const quireline::Result<std::size_t>& swept() const override { return swept_; }
  HANDLE hold() const { return hold_; }
  // Set by take_temp_folder before it hands the folder out; constant afterwards.
  void set_swept(quireline::Result<std::size_t> swept) { swept_ = std::move(swept); }

 private:
  const std::filesystem::path path_;
  const HANDLE hold_;  // a shared lock on kHoldName's first byte, for the life of this object
  quireline::Result<std::size_t> swept_ = std::size_t{0};
};

}  // namespace

quireline::Result<std::unique_ptr<TempFolder>> take_temp_folder() {
  const std::filesystem::path folder = quireline::temp_directory() / L"Lumaquill";
  std::string why;
  if (!quireline::create_private_directories(folder, &why)) return Err("mkdir " + folder.string() + ": " + why);
  if (auto checked = check_folder(folder); !checked) return Err(checked.error());
  const std::filesystem::path hold_path = folder / kHoldName;
  HANDLE hold = ::CreateFileW(hold_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hold == INVALID_HANDLE_VALUE) return Err("open " + hold_path.string() + ": " + last_error_message());
  auto held = std::make_unique<WindowsTempFolder>(folder, hold);  // closes the hold on every way out
  if (lock_first_byte(held->hold(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
    // No other agent of the user runs: whatever temporary file is here, an ended run left.
    held->set_swept(sweep(folder));
    OVERLAPPED at{};
    ::UnlockFileEx(held->hold(), 0, 1, 0, &at);
  } else if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) {
    return Err("lock " + hold_path.string() + ": " + last_error_message());
  }
  // Shared from here on, so that the user's other agents take it too and none of them sweeps.
  // Waits only while another agent sweeps.
  if (!lock_first_byte(held->hold(), 0)) return Err("lock " + hold_path.string() + ": " + last_error_message());
  return std::unique_ptr<TempFolder>(std::move(held));
}

}  // namespace lumaquill::platform
