/*
 * Reads, writes, creates, removes and lists the agent's files by path. Both writers share
 * write_temporary, which puts the complete, flushed bytes beside the target; they differ in the
 * final move, which replaces an existing file in write_private_file and refuses to in
 * create_private_file. When that move fails, the writer deletes the temporary file itself. A
 * missing file or folder is an ordinary answer for reading, removing and listing, not an error.
 */
#include "platform/private_files.h"

#include <windows.h>

#include "platform/windows/file_handles.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/platform/windows/wide_text.h"

// The files live in the user's profile (APPDATA, LOCALAPPDATA), whose access list admits only
// the user, SYSTEM and administrators; new files inherit it.
namespace lumaquill {
namespace {

using quireline::Err;
using quireline::windows::last_error_message;

// Writes a complete, flushed temporary file next to `file` and returns its path.
quireline::Result<std::filesystem::path> write_temporary(const std::filesystem::path& file,
                                                        std::span<const std::uint8_t> data) {
  std::filesystem::path dir = file.parent_path();
  std::string error;
  // A bare file name has an empty parent path and lands in the current folder, so there is nothing
  // to create.
  if (!dir.empty() && !quireline::create_private_directories(dir, &error)) return Err(error);
  std::filesystem::path temp = file;
  // The random suffix keeps concurrent writers of one file off each other's temporary file, and
  // staying in the target's folder keeps the final move on one volume.
  temp += ".tmp-" + quireline::random_hex(8);
  if (auto failed = platform::windows::write_flushed_file(temp, data)) return Err(failed->message);
  return temp;
}

}  // namespace

quireline::Result<std::optional<std::vector<std::uint8_t>>> read_file_if_exists(const std::filesystem::path& file) {
  return platform::windows::read_whole_file(file);
}

quireline::Status write_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> data) {
  auto temp = write_temporary(file, data);
  if (!temp.ok()) return Err(temp.error());
  auto moved = platform::windows::move_over(*temp, file);
  if (!moved.ok()) ::DeleteFileW(temp->c_str());
  return moved;
}

// True when this call made the file, false when the name was already taken; in that case the
// existing content is untouched and `data` is discarded.
quireline::Result<bool> create_private_file(const std::filesystem::path& file, std::span<const std::uint8_t> data) {
  auto temp = write_temporary(file, data);
  if (!temp.ok()) return Err(temp.error());
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing name, so two racing
  // creators end with exactly one file.
  if (::MoveFileExW(temp->c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  // Read before the deletion below, which may overwrite the last error.
  DWORD error = ::GetLastError();
  ::DeleteFileW(temp->c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return Err(quireline::windows::system_message(error));
}

quireline::Status remove_file_if_exists(const std::filesystem::path& file) {
  if (::DeleteFileW(file.c_str())) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return Err(quireline::windows::system_message(error));
}

quireline::Result<std::vector<std::string>> list_file_names(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return names;
    return Err(quireline::windows::system_message(error));
  }
  DWORD error = ERROR_NO_MORE_FILES;
  // FindFirstFileExW has already filled `entry`, so each round handles the current entry before
  // asking for the next. The attribute test also drops "." and "..", which are directories.
  for (;;) {
    constexpr DWORD kNotPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((entry.dwFileAttributes & kNotPlain) == 0) names.push_back(quireline::windows::from_wide(entry.cFileName));
    if (!::FindNextFileW(find, &entry)) {
      error = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  // Running out of entries is the normal end; after another error the partial list is dropped, so
  // a caller never takes it for the whole folder.
  if (error != ERROR_NO_MORE_FILES) return Err(quireline::windows::system_message(error));
  return names;
}

}  // namespace lumaquill
