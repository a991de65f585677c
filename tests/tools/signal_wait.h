// How the stand-in programs end: on SIGINT, SIGTERM or SIGHUP, and when the program that started
// them dies, so that their destructors stop what they started. The signals get a handler rather
// than being blocked, because a blocked signal would stay blocked in the daemons they start.
#pragma once

namespace lumaquill::test {

// Installs the handlers and asks for SIGTERM when the parent dies. Call first in main.
void prepare_for_signals();
// Waits until one of the signals arrived.
void wait_for_end_signal();

}  // namespace lumaquill::test
