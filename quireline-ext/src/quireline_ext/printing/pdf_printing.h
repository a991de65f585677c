// PDF printing: a PDF document laid out on the job's sheet and sent to the print queue as one
// job. The end point of PDF documents, Office documents after conversion and web pages after
// rendering.
#pragma once

#include <filesystem>
#include <string>

#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// The sheet a job prints on: the paper its "media" option names (else the queue's default
// paper, else A4), with that paper's unprintable margins, at the resolution of its
// "printer-resolution" option (else the queue's default, else 600 dpi). With a landscape
// "orientation-requested" (4 or 5) the sheet is the paper turned a quarter.
SheetLayout sheetForJob(const QueueCapabilities& queue, const JobOptions& options);

// Prints `pdf` on `printer_name` with the options the merged `ticket` stands for. The job is
// named after the file; the spooler makes the copies. Blocking. Errors (exact texts):
//   "Print Ticker Error"       the ticket could not be turned into job options
//   "Failed to open printer"   the queue is unknown or does not answer
//   "File I/O error"           the file (or the composed copy) cannot be opened or written
//   composition errors         "Poppler failed to load the document (error {code})", ...
//   submission errors          "cupsCreateDestJob failed (returned {status})", ...
Status printPdf(const std::string& printer_name, const std::filesystem::path& pdf, const std::string& ticket);

}  // namespace quireline
