/*
 * Tells whether standard error is the stream described by a "device:inode" string, the form
 * systemd uses in JOURNAL_STREAM, and writes text to standard error on a best-effort basis.
 */
#include "platform/diagnostic_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace lumaquill::platform {

bool stderr_is_journal(const std::optional<std::string>& journal_stream) {
  if (!journal_stream) return false;
  const std::string& value = *journal_stream;
  auto colon = value.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long device = 0, inode = 0;
  const char* end = value.data() + value.size();
  auto [after_device, device_error] = std::from_chars(value.data(), value.data() + colon, device);
  auto [after_inode, inode_error] = std::from_chars(value.data() + colon + 1, end, inode);
  // Both numbers must fill their side of the colon: "8:123" passes, while "8:", ":123" and "8:12x"
  // do not.
  if (device_error != std::errc() || after_device != value.data() + colon || inode_error != std::errc() ||
      after_inode != end || colon + 1 == value.size()) {
    return false;
  }
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // The string can be inherited by a process whose standard error was redirected since, so the
  // open descriptor decides.
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    // There is nowhere left to report a failure, so the rest of the line is dropped.
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace lumaquill::platform
