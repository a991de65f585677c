/*
 * Ignores SIGXFSZ, so a write past the limit fails with EFBIG instead of ending the process.
 */
#include "platform/file_size_limit.h"

#include <signal.h>

namespace lumaquill {

void fail_writes_past_file_size_limit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace lumaquill
