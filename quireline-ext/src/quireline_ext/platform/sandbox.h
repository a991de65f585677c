// Sandboxes for the helper programs that read documents from outside (the composers, LibreOffice,
// the headless browser's renderers are the browser's own business). A sandboxed program sees the
// system's programs and libraries read-only, a private /tmp, and only the folders it is given; it
// has no network unless it is given one, no other process of the user to signal or trace, and no
// terminal to type into. On Linux this is bubblewrap (user, mount, PID, IPC, UTS and network
// namespaces, without privileges).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quireline_ext/platform/child_process.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

struct SandboxView {
  std::vector<std::filesystem::path> read_only;   // folders or files seen as they are, read-only
  std::vector<std::filesystem::path> read_write;  // folders seen and writable (created when missing)
  bool network = false;                           // false: no interface but a loopback of its own
};

// `program` changed to run inside a sandbox that shows it `view`: its channels, environment and
// working folder are kept (the working folder must be in the view). Fails with a text saying why
// no sandbox can be made on this machine ("bubblewrap is not installed", ...).
Result<ChildProgram> sandboxed(const ChildProgram& program, const SandboxView& view);

// Whether sandboxes can be made here, or why not; tries one once per process.
Status sandbox_available();

}  // namespace quireline
