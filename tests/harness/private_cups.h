// A private CUPS for tests: its own cupsd, a private D-Bus system bus, and ippeveprinter virtual
// IPP Everywhere printers added as driverless queues. Nothing touches the machine's own CUPS.
//
// One instance serves a whole test program (PrivateCups::shared()): starting it costs about a
// second, so every test of the program shares the same queues and tells its own jobs apart by
// counting the jobs a printer has recorded before it prints.
//
// Every virtual printer runs a hook for each document it receives; the hook writes the job's
// attributes (the IPP_* variables ippeveprinter hands it) next to the kept document, so a test
// reads back what the printer really got: copies, sides, media-col, print-color-mode.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/temp_dir.h"

namespace lumaquill::test {

// One virtual printer and the queue that points at it.
struct VirtualPrinterSetup {
  std::string queue;       // CUPS queue name
  std::string attributes;  // ippeveprinter -a file (ipptool ATTR lines): everything it advertises
};

// What a virtual printer received for one document.
struct RecordedJob {
  int job_id = 0;                                  // the printer's own job id
  std::filesystem::path document;                  // the kept document as it arrived
  std::map<std::string, std::string> attributes;  // IPP name ("print-color-mode") -> value text

  // The attribute's value text, or "" when the printer did not get it.
  std::string attribute(const std::string& ipp_name) const;
};

class PrivateCups {
 public:
  // The queues every test program gets.
  // ColorDuplex: colour, two-sided, A4/Letter/Legal/A5/a photo size without a standard keyword,
  //   300, 600 and 1200x600 dpi, all four orientations, copies 1-99.
  // MonoSimplex: monochrome, one-sided, A4/A5/Letter, 300/600/1200 dpi, portrait and landscape.
  static constexpr const char* kColorQueue = "ColorDuplex";
  static constexpr const char* kMonoQueue = "MonoSimplex";

  // The instance of this test program, started on first use and stopped at exit, and made the
  // process's CUPS server (use_for_process). Call it from the main thread first: the child
  // processes are tied to the thread that started them.
  static PrivateCups& shared();

  // Starts everything for the given printers; check ok() afterwards. Another instance than the
  // shared one is reached by cupsSetServer(server()) in the thread that wants it.
  explicit PrivateCups(std::vector<VirtualPrinterSetup> printers);

  // Points libcups at this server for every thread of the process (CUPS_SERVER, and
  // CUPS_SERVERROOT so no client.conf or lpoptions of the machine leaks in).
  void use_for_process() const;
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  bool ok() const { return failure_.empty(); }
  // Why starting failed, with the tail of the failing program's log.
  const std::string& failure() const { return failure_; }

  // "127.0.0.1:PORT", the value CUPS_SERVER is set to for this process.
  const std::string& server() const { return server_; }
  // The ipp:// URI of the virtual printer behind a queue.
  std::string printer_uri(const std::string& queue) const;
  const std::filesystem::path& root() const { return dir_.path(); }

  // Every document the queue's printer has received so far, in job order.
  std::vector<RecordedJob> recorded_jobs(const std::string& queue) const;
  // Waits until the printer has recorded more than `seen` jobs and returns the next one.
  std::optional<RecordedJob> wait_for_job(const std::string& queue, size_t seen,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // What the printer behind `queue` does with each document once it has recorded it: the body
  // of a shell script run with the document's path as $1. Its exit status ends the job at the
  // printer: 0 completes it, anything else aborts it; a script that waits (for a file to appear)
  // keeps the job printing. An empty script goes back to completing every job at once.
  bool set_job_hook(const std::string& queue, const std::string& script) const;

  // Runs a CUPS command line tool against this server (lpstat, lpadmin, cancel ...) and returns
  // its exit status; output goes to `output` when given.
  int run_tool(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  // Adds a queue for the printer at `device_uri` (removing any queue of that name first) and
  // returns once it takes jobs.
  // cupsd makes such a queue's PPD in a thread of its own and only then marks the queue
  // accepting, so an lpadmin that has returned says nothing yet; a cupsreject sent before that
  // thread is done is undone by it. Empty on success, else why.
  std::string add_queue(const std::string& queue, const std::string& device_uri) const;

  // The attribute files of the two standard printers.
  static std::string color_duplex_attributes();
  static std::string mono_simplex_attributes();

 private:
  struct Child;
  bool start(const std::vector<VirtualPrinterSetup>& printers);
  void stop();
  bool fail(std::string why, const std::filesystem::path& log = {});
  static bool wait_for_listener(Child& child, int port);

  TempDir dir_;
  std::string failure_;
  std::string server_;
  int cups_port_ = 0;
  std::map<std::string, int> printer_ports_;                  // queue -> ippeveprinter port
  std::vector<std::unique_ptr<Child>> children_;              // stopped in reverse order
};

}  // namespace lumaquill::test
