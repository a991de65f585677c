// Sandboxes through bubblewrap (bwrap), started as the program itself so that ChildProcess owns
// it: bwrap runs the helper as the first process of a PID namespace of its own and dies with the
// agent (--die-with-parent); when bwrap ends, the kernel ends everything in that namespace, so
// stopping bwrap's process group stops the sandbox whole.
#include "quireline_ext/platform/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

namespace quireline {
namespace {

namespace fs = std::filesystem;

// Where the system keeps what programs need to run, read-only inside every sandbox. On a merged
// /usr the top-level folders are links into it and are recreated as links.
const char* const kSystemFolders[] = {"/usr", "/etc/alternatives", "/etc/fonts", "/etc/ld.so.cache",
                                      "/etc/libreoffice", "/etc/ssl", "/etc/localtime", "/var/cache/fontconfig"};
const char* const kTopLevelLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

std::optional<fs::path> find_bwrap() {
  for (const char* candidate : {"/usr/bin/bwrap", "/bin/bwrap"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

}  // namespace

Result<ChildProgram> sandboxed(const ChildProgram& program, const SandboxView& view) {
  auto bwrap = find_bwrap();
  if (!bwrap) return Err("bubblewrap is not installed");
  ChildProgram wrapped;
  wrapped.program = *bwrap;
  wrapped.channels = program.channels;
  wrapped.environment = program.environment;
  wrapped.inherit_stderr = program.inherit_stderr;
  auto& args = wrapped.args;
  args = {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
  if (view.network) args.push_back("--share-net");
  std::error_code ec;
  for (const char* folder : kSystemFolders) {
    if (!fs::exists(folder, ec)) continue;
    args.insert(args.end(), {"--ro-bind", folder, folder});
  }
  for (const char* top : kTopLevelLinks) {
    if (fs::is_symlink(top, ec)) {
      args.insert(args.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
    } else if (fs::is_directory(top, ec)) {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  for (const auto& path : view.read_only) {
    const std::string p = fs::absolute(path, ec).string();
    args.insert(args.end(), {"--ro-bind", p, p});
  }
  for (const auto& path : view.read_write) {
    const std::string p = fs::absolute(path, ec).string();
    fs::create_directories(p, ec);
    args.insert(args.end(), {"--bind", p, p});
  }
  if (!program.working_dir.empty()) {
    args.insert(args.end(), {"--chdir", fs::absolute(program.working_dir, ec).string()});
  }
  args.push_back("--");
  args.push_back(program.program.string());
  args.insert(args.end(), program.args.begin(), program.args.end());
  return wrapped;
}

Status sandbox_available() {
  static const Status answer = [] {
    ChildProgram probe;
    probe.program = "/bin/true";
    auto wrapped = sandboxed(probe, {});
    if (!wrapped) return Status(Err(wrapped.error()));
    wrapped->inherit_stderr = false;
    auto started = ChildProcess::start(*wrapped);
    if (!started) return Status(Err("bubblewrap cannot start: " + started.error()));
    auto code = (*started)->wait(std::chrono::seconds(10));
    if (!code) return Status(Err("bubblewrap did not make a sandbox within 10 s"));
    if (*code != 0) {
      return Status(Err("bubblewrap cannot make a sandbox here (exit code " + std::to_string(*code) +
                        "; are unprivileged user namespaces turned off?)"));
    }
    return Status();
  }();
  return answer;
}

}  // namespace quireline
