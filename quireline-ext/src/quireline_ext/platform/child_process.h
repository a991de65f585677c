// ChildProcess: a helper program the agent starts and talks to over private channels (the
// Office converter, the headless browser). It runs in a process group of its own, so stopping it
// stops everything it started, and it is stopped with this object.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace quireline {

struct ChildProgram {
  std::filesystem::path program;  // the file to run; a bare name is looked for on PATH
  std::vector<std::string> args;  // after the program's own name
  // "NAME=value" set on top of the agent's environment; a bare "NAME" removes the variable.
  std::vector<std::string> environment;
  std::filesystem::path working_dir;  // empty: the agent's
  // Descriptor numbers in the child that become channels to the agent (0 = standard input,
  // 1 = standard output, 3, 4, ...). A channel is two-way. Standard streams not named read from
  // and write to nothing; every other descriptor of the agent stays out of the child.
  std::vector<int> channels;
  // Where the child's standard error goes when it is not a channel: nothing by default, or the
  // agent's own standard error.
  bool inherit_stderr = false;
};

// What a read returned.
struct ChildRead {
  std::size_t bytes = 0;   // bytes placed in the buffer; 0 with !closed means the limit passed
  bool closed = false;     // the child closed its end (or died)
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Starts the program. Failure: the system's reason, e.g. "No such file or directory".
  static Result<std::unique_ptr<ChildProcess>> start(const ChildProgram& program);

  virtual int id() const = 0;

  // Writes all of `bytes` to the channel the child has as `child_fd`. Fails with a text when the
  // child is gone or the channel is closed; never raises a signal.
  virtual Status write(int child_fd, std::string_view bytes) = 0;
  // Reads what the child wrote to `child_fd`, waiting at most `limit` for the first byte.
  virtual ChildRead read(int child_fd, char* buffer, std::size_t size, std::chrono::milliseconds limit) = 0;
  // Closes the agent's end of a channel (the child sees end of file).
  virtual void close_channel(int child_fd) = 0;

  // True while the program has not ended. Never waits.
  virtual bool running() = 0;
  // Waits at most `limit` for the program to end; its exit code, or 128 + the signal that ended
  // it; none when it still runs. An ended program is collected only by stop(): until then its id
  // still names its own process group and no one else's.
  virtual std::optional<int> wait(std::chrono::milliseconds limit) = 0;
  // Asks the whole process group to end, gives it `grace`, then kills what is left of the group
  // and collects the program; the group is signalled only before that. Safe to call more than
  // once.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

}  // namespace quireline
