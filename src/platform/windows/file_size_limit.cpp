#include "platform/file_size_limit.h"

namespace lumaquill {

// Windows has no per-process file size limit that ends a process: a write past a quota fails
// like any other.
void fail_writes_past_file_size_limit() {}

}  // namespace lumaquill
