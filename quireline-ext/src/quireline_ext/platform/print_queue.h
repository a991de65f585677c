// The print queues of the system's spooler (CUPS on Linux): which exist, what each can do in the
// spooler's own terms (IPP attributes), and submitting a finished PDF as one job.
//
// Everything here blocks on the spooler: run it on the blocking pool. The functions keep no state
// between calls and may run on several threads at once; each call makes a connection of its own
// and gives up on a spooler silent for kSpoolerSilenceLimit. Which spooler is used follows the
// usual CUPS rules ($CUPS_SERVER, client.conf).
//
// A print job reads its queue once (PrintQueues::read) and does everything else with that
// reading; the free functions below read the queue afresh on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quireline_ext/platform/print_tickets.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// One destination of the spooler, as the printer list keeps it.
struct PrinterEntry {
  std::string name;                   // the queue name jobs are sent to
  std::optional<std::string> server;  // host of the print server for a remote queue, else none
  std::uint32_t attributes = 0;       // the spooler's printer-type bits (cups_ptype_t), unchanged
};

// All queues of the spooler (local queues and those it reaches on other servers), each once.
// Failure: "Failed to retrieve printer list".
Result<std::vector<PrinterEntry>> listPrinters();

// One paper size a queue offers. Sizes and margins are in micrometres.
struct QueueMedia {
  std::string keyword;  // PWG 5101.1 self-describing name, e.g. "iso_a4_210x297mm"
  std::int32_t width = 0, height = 0;
  std::int32_t left = 0, bottom = 0, right = 0, top = 0;  // what the printer cannot print on
};

struct QueueResolution {
  std::int32_t x_dpi = 0, y_dpi = 0;
  friend bool operator==(const QueueResolution&, const QueueResolution&) = default;
};

// What a queue can do, in IPP terms; every list keeps the order the spooler gave, without
// repeats. Defaults are empty (or 0) when the spooler names none.
struct QueueCapabilities {
  std::vector<QueueMedia> media;           // media-supported with their sizes
  std::string media_default;
  std::vector<std::string> sides;          // sides-supported
  std::string sides_default;
  std::vector<std::string> color_modes;    // print-color-mode-supported
  std::string color_mode_default;
  std::vector<int> orientations;           // orientation-requested-supported (3..6)
  int orientation_default = 0;
  // printer-resolution-supported as the printer itself states it: CUPS's driverless queues
  // flatten the printer's resolutions into print-quality, so the printer behind an ipp:// or
  // ipps:// queue is asked directly; other queues give what the spooler says.
  std::vector<QueueResolution> resolutions;
  std::optional<QueueResolution> resolution_default;
  int copies_max = 1;                      // upper end of copies-supported
};

// The queue's capabilities. Failure: "Printer not found: {name}" when the spooler has no such
// queue, "Cannot get print capabilities" when it does not answer for it (followed by why in
// brackets when it cannot be reached or stays silent).
Result<QueueCapabilities> queueCapabilities(const std::string& printer_name);

// One IPP job template attribute as CUPS options take it: "copies"="2",
// "sides"="two-sided-long-edge", "media"="iso_a4_210x297mm", "printer-resolution"="600dpi".
struct JobOption {
  std::string name;
  std::string value;
  friend bool operator==(const JobOption&, const JobOption&) = default;
};
using JobOptions = std::vector<JobOption>;

// The options the queue takes as they are, in the given order; an option the spooler would
// refuse (and with it the whole job) is left out so the printer's default applies instead.
// `known` saves asking the printer again for its resolutions when the caller has them.
Result<JobOptions> supportedJobOptions(const std::string& printer_name, const JobOptions& options,
                                       const QueueCapabilities* known = nullptr);

// Sends a PDF file to the queue as one job named `job_name` with `options`, and returns the
// spooler's job id once the whole document has been handed over. A failure after the job was
// created cancels that job, so nothing half-sent is printed. Failure texts:
//   "Failed to open printer"                                the queue is unknown or unreachable
//   "File I/O error"                                        the file cannot be opened or read
//   "cupsCreateDestJob failed (returned {status})"          the job could not be created
//   "cupsStartDestDocument failed (returned {status})"      the document could not be started
//   "cupsWriteRequestData failed (returned {status})"       sending the data failed
//   "cupsFinishDestDocument failed (returned {status})"     the spooler refused the document
// {status} is the spooler's IPP or HTTP status keyword, e.g. "client-error-not-found". A spooler
// silent for longer than kSpoolerSilenceLimit fails the step it was in.
//
// A queue with ticket services of its own (QueueReading::ticketServices) ignores `options` and
// prints with the printer's defaults.
//
// The spooler fits each page onto the chosen media itself. With "orientation-requested" 4 or 5
// it turns the page a quarter: lay such a document out on the sheet with width and height
// swapped (as a landscape printer page is), or a portrait page ends up turned and shrunk.
Result<int> submitPdfJob(const std::string& printer_name, const std::filesystem::path& pdf,
                         const std::string& job_name, const JobOptions& options);

// One reading of a queue: its capabilities as the spooler (and the printer behind an ipp://
// queue) stated them at one moment, kept with the spooler's record of the queue so that a job's
// options are checked and the job is submitted without asking again. A job's calls come one after
// another, possibly from different threads, never at once.
class QueueReading {
 public:
  virtual ~QueueReading() = default;

  virtual const std::string& name() const = 0;
  virtual const QueueCapabilities& capabilities() const = 0;
  // Completes a reading made by PrintQueues::readSpooler with what the printer behind the queue
  // says of itself (an ipp:// queue's resolutions); asks no spooler. Takes at most the device
  // limit, including the name lookup, and asks a printer that did not answer only once its rest
  // is over. Call it once, before anything else is asked of the reading. Nothing to ask: nothing
  // done (the default).
  virtual void askDevice() {}
  // Where the spooler keeps the jobs submitted to this queue, as SpoolerJobs takes it: empty for
  // the spooler the process reaches by default, else that server ("host:port"), as for a queue
  // the spooler lists for another server.
  virtual std::string jobServer() const { return {}; }
  // supportedJobOptions() as this reading has it; asks nobody.
  virtual JobOptions supportedJobOptions(const JobOptions& options) = 0;
  // submitPdfJob() on the queue as read, with its failure texts; the only call that talks to
  // the spooler (with submitPdfJobWithTicket). A queue with ticket services takes a job's
  // settings from its ticket only: without one it prints with the printer's defaults.
  virtual Result<int> submitPdfJob(const std::filesystem::path& pdf, const std::string& job_name,
                                   const JobOptions& options) = 0;

  // The print system's own ticket services for this queue, where its drivers merge and validate
  // tickets themselves: a job's ticket is then built through them. None (the default) where the
  // reading's capabilities stand in for a driver, as for an IPP queue.
  virtual std::shared_ptr<PrintTicketServices> ticketServices() { return nullptr; }

  // The same job with the merged PrintTicket (XML) that `options` were read from. A queue with
  // ticket services prints with what its driver makes of `ticket` and ignores `options` (see
  // ticketServices()); the default sends `options` as submitPdfJob() does.
  virtual Result<int> submitPdfJobWithTicket(const std::filesystem::path& pdf, const std::string& job_name,
                                             const JobOptions& options, std::string_view ticket) {
    (void)ticket;
    return submitPdfJob(pdf, job_name, options);
  }
};

// The spooler's queues as the print path sees them: the list, and a queue read once for a job.
// Safe to use from several threads at once.
class PrintQueues {
 public:
  virtual ~PrintQueues() = default;

  // As listPrinters().
  virtual Result<std::vector<PrinterEntry>> list() = 0;
  // Reads the queue: its capabilities as queueCapabilities() gives them, with their failures.
  virtual Result<std::unique_ptr<QueueReading>> read(const std::string& printer_name) = 0;
  // read() without the question to the printer behind the queue, which QueueReading::askDevice()
  // then asks: so that a caller holding a spooler connection slot frees it before a printer that
  // is off or gone can hold it. Where there is no such question, the whole reading (the default).
  virtual Result<std::unique_ptr<QueueReading>> readSpooler(const std::string& printer_name) { return read(printer_name); }
};

// How long any call lets the spooler stay silent (no answer, no room for more of the document)
// before it gives up with its step's text: a spooler that accepts the connection and then never
// answers, or sends the head of an answer and stalls, must not hold a blocking worker, and with
// it a spooler slot or the follower, for ever. Connecting, the name lookup included, gets as long.
inline constexpr std::chrono::milliseconds kSpoolerSilenceLimit = std::chrono::seconds(60);

// How long the question to the printer behind an ipp:// queue may take, name lookup, connect and
// answer together; and how long a printer that did not answer then rests before it is asked again.
inline constexpr std::chrono::milliseconds kDeviceAnswerLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kSilentDeviceRest = std::chrono::minutes(2);

// The queues of the system's spooler.
std::shared_ptr<PrintQueues> systemPrintQueues();
// The same with other limits.
std::shared_ptr<PrintQueues> makeSystemPrintQueues(std::chrono::milliseconds silence_limit,
                                                   std::chrono::milliseconds device_limit = kDeviceAnswerLimit);

}  // namespace quireline
