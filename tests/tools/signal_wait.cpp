/*
 * A signal becomes a byte in a pipe that the wait reads, so one arriving before the wait is not
 * lost.
 */
#include "signal_wait.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace lumaquill::test {
namespace {

int wake_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  (void)!::write(wake_pipe[1], &byte, 1);
}

}  // namespace

void prepare_for_signals() {
  // The pipe comes before the handlers, which write to it.
  if (::pipe(wake_pipe) != 0) std::exit(2);
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

void wait_for_end_signal() {
  char byte = 0;
  // Without SA_RESTART a signal interrupts the read; the retry finds the handler's byte.
  while (::read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace lumaquill::test
