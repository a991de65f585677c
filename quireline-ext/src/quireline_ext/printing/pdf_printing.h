// PDF printing: a PDF document laid out on the job's sheet and sent to the print queue as one
// job. The end point of PDF documents, Office documents after conversion and web pages after
// rendering.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// The sheet a job prints on: the paper its "media" option names (else the queue's default
// paper, else A4), with that paper's unprintable margins, at the resolution of its
// "printer-resolution" option (else the queue's default, else 600 dpi). With a landscape
// "orientation-requested" (4 or 5) the sheet is the paper turned a quarter.
SheetLayout sheetForJob(const QueueCapabilities& queue, const JobOptions& options);

// The resolution the job's "printer-resolution" option names ("600dpi", "1200x600dpi"), if any.
std::optional<QueueResolution> resolutionOption(const JobOptions& options);

// A document laid out on its job's sheet, with the options it goes to the spooler with. The
// laid-out copy is private to the user like the download and is deleted with this.
struct ComposedPdf {
  OwnedPath file;
  std::string job_name;  // the name the job is given: the source file's name
  JobOptions options;
  // The merged PrintTicket the options were read from: what a queue with its own ticket
  // services prints with (QueueReading::submitPdfJobWithTicket).
  std::string ticket = {};
  // The path's words for a submission failure, given the spooler's text (submitPdfJob's); none
  // keeps the spooler's text.
  std::string (*submission_failure)(const std::string& spooler_text) = nullptr;
};

// Lays `pdf` out on the sheet the merged `ticket` names on the queue as read, for printing with
// the options the ticket stands for there. Asks nobody; blocking. Errors (exact texts):
//   "File I/O error"           the composed copy cannot be created
//   composition errors         "Poppler failed to load the document (error {code})", ...
Result<ComposedPdf> composePdfForJob(QueueReading& queue, const std::filesystem::path& pdf, std::string_view ticket);

// Sends a composed document to the queue as read, as one job with its options and ticket; the
// spooler makes the copies.
// Returns the spooler's job id. Blocking. Errors: "Failed to open printer", "File I/O error" and the submission errors
// ("cupsCreateDestJob failed (returned {status})", ...), in the document's own words when it
// has them (ComposedPdf::submission_failure).
Result<int> submitComposedPdf(QueueReading& queue, const ComposedPdf& composed);

// Both on one reading of `printer_name`. Errors (exact texts):
//   "Print Ticker Error"       the queue is unknown
//   "Failed to open printer"   the queue does not answer
//   and those of the two steps.
Status printPdf(const std::string& printer_name, const std::filesystem::path& pdf, const std::string& ticket);

}  // namespace quireline
