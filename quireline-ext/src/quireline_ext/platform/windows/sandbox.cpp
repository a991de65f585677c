#include "quireline_ext/platform/sandbox.h"

namespace quireline {

// The Windows build renders documents through the system's own print paths and starts no
// document helper programs yet.
Result<ChildProgram> sandboxed(const ChildProgram&, const SandboxView&) {
  return Err("sandboxes are not available on this system");
}

Status sandbox_available() { return Err("sandboxes are not available on this system"); }

}  // namespace quireline
