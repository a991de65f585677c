// lumaquill-virtual-printer: a private CUPS with one virtual IPP Everywhere printer, the one the
// tests print to (tests/harness/private_cups.h), as a program of its own for trying the agent on
// a machine without a printer. Nothing touches the machine's own CUPS; the printer keeps every
// document it receives in its output folder.
//
// Usage: lumaquill-virtual-printer [QUEUE]   (default queue name: Lumaquill_Virtual)
// The folders live under $TMPDIR (else /tmp) and go when it ends. Once the queue takes jobs it
// writes one line to standard output:
//   {"cups_server":"127.0.0.1:<port>","cups_serverroot":"<dir>","queue":"<name>","output":"<dir>"}
// (CUPS_SERVER and CUPS_SERVERROOT for the programs that shall print there). It ends on SIGINT or
// SIGTERM, or when its parent dies, and stops cupsd and the printer first.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "harness/private_cups.h"
#include "signal_wait.h"

int main(int argc, char** argv) {
  using lumaquill::test::PrivateCups;
  lumaquill::test::prepare_for_signals();
  if (argc > 2) {
    std::cerr << "usage: lumaquill-virtual-printer [QUEUE]\n";
    return 2;
  }
  const std::string queue = argc == 2 ? argv[1] : "Lumaquill_Virtual";
  PrivateCups cups({{queue, PrivateCups::color_duplex_attributes()}});
  if (!cups.ok()) {
    std::cerr << "lumaquill-virtual-printer: " << cups.failure() << "\n";
    return 1;
  }
  std::cout << nlohmann::json{{"cups_server", cups.server()},
                              {"cups_serverroot", (cups.root() / "etc").string()},
                              {"queue", queue},
                              {"output", (cups.root() / "printers" / queue).string()}}
                   .dump()
            << std::endl;
  lumaquill::test::wait_for_end_signal();
  return 0;
}
