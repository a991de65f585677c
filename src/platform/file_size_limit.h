// A limit on the size of the files the agent may write (the session's `ulimit -f`).
//
// By default the system ends a process with SIGXFSZ when it writes past the limit, which would
// end the agent in the middle of its jobs. With that signal ignored the write fails with EFBIG
// like any other failed write (a full disk): the store that wrote reports it, and the agent
// lives on. Programs the agent starts get the default back.
#pragma once

namespace lumaquill {

// Call once at start, before any thread is started.
void fail_writes_past_file_size_limit();

}  // namespace lumaquill
