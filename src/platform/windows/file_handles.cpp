/*
 * Reads whole files, writes new files through to the disk and moves a finished file over another,
 * all with Win32 calls. A caller that replaces a file runs write_flushed_file on a temporary name
 * and then move_over, so the target name never holds a half-written file. Each error code is read
 * before another system call can overwrite it.
 */
#include "platform/windows/file_handles.h"

#include <windows.h>

#include "quireline_ext/platform/windows/wide_text.h"

namespace lumaquill::platform::windows {
namespace {

using quireline::windows::last_error_message;
using quireline::windows::system_message;

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now; false (with the last error set) when the system reports a failure.
  bool close() {
    if (!valid()) return true;
    // The member is cleared before the call, so neither the destructor nor a second close() closes
    // the same handle again, even after a failure.
    return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace

quireline::Result<std::optional<std::vector<std::uint8_t>>> read_whole_file(const std::filesystem::path& file) {
  Handle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::vector<std::uint8_t>>();
    }
    return quireline::Err(system_message(error));
  }
  std::vector<std::uint8_t> bytes;
  LARGE_INTEGER size{};
  // The size only reserves memory. The loop reads until ReadFile reports zero bytes, so a file
  // that grows meanwhile is still read to its end: 150000 bytes arrive as 65536, 65536 and 18928,
  // then 0.
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  std::uint8_t buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return quireline::Err(last_error_message());
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

std::optional<WriteFailure> write_flushed_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  Handle h(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Nothing is deleted here: with CREATE_NEW, a file already at this name belongs to someone else.
  if (!h.valid()) return WriteFailure{WriteFailure::Step::kCreate, last_error_message()};
  auto fail = [&](WriteFailure::Step step) {
    // The message comes first, since the next two calls may change the last error. The close must
    // precede the deletion: the file was opened without sharing, so an open handle would block it.
    WriteFailure failure{step, last_error_message()};
    h.close();
    ::DeleteFileW(file.c_str());
    return failure;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in 32 bits, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h.get(), bytes.data() + done, chunk, &written, nullptr)) return fail(WriteFailure::Step::kWrite);
    done += written;
  }
  if (!::FlushFileBuffers(h.get())) return fail(WriteFailure::Step::kFlush);
  // Closed explicitly because the destructor would drop a failure.
  if (!h.close()) return fail(WriteFailure::Step::kWrite);
  return std::nullopt;
}

quireline::Status move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return {};
  }
  DWORD error = ::GetLastError();
  // ReplaceFileW needs an existing file to replace; a first write moves the new file in.
  if (error != ERROR_FILE_NOT_FOUND) return quireline::Err(system_message(error));
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  return quireline::Err(last_error_message());
}

}  // namespace lumaquill::platform::windows
