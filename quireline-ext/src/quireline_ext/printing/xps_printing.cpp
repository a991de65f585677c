/*
 * Renders an XPS document into a temporary PDF on the job's sheet and translates submission errors
 * into this path's own wording. The translation is stored in the ComposedPdf as a function
 * pointer, and submitComposedPdf calls it only if the queue refuses the job.
 */
#include "quireline_ext/printing/xps_printing.h"

#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

namespace quireline {

Result<ComposedPdf> composeXpsForJob(QueueReading& queue, const std::filesystem::path& xps, std::string_view ticket) {
  ComposedPdf composed;
  composed.options = ticketToJobOptions(queue, ticket);
  composed.ticket = std::string(ticket);
  composed.submission_failure = xpsSubmissionFailure;
  const SheetLayout sheet = sheetForJob(queue.capabilities(), composed.options);

  auto file = TempFile::create(temp_folder(), ".tmp", ".pdf");
  if (!file) return Err("Stream is not available");
  auto released = file->close_and_release();
  if (!released) return Err("Stream is not available");
  // Ownership passes before rendering, so a failed render removes the partial file.
  composed.file = std::move(*released);
  auto pages = composeXps(xps, composed.file.path(), sheet);
  if (!pages) return Err(pages.error());

  composed.job_name = xps.filename().string();
  if (composed.job_name.empty()) composed.job_name = xps.string();
  return composed;
}

std::string xpsSubmissionFailure(const std::string& spooler_text) {
  // Searching backwards from position 0 can match only at the very start.
  auto starts = [&](std::string_view prefix) { return spooler_text.rfind(prefix, 0) == 0; };
  auto has = [&](std::string_view part) { return spooler_text.find(part) != std::string::npos; };
  // Must come before the next test, which matches the same "cupsCreateDestJob failed" prefix and
  // would hide the refused options.
  if (starts("cupsCreateDestJob failed") &&
      (has("client-error-attributes-or-values-not-supported") || has("client-error-conflicting-attributes"))) {
    return "Failed to apply print ticket";
  }
  if (starts("Failed to open printer") || starts("cupsCreateDestJob failed") || starts("cupsStartDestDocument failed")) {
    return "Failed to start job";
  }
  // Any text not recognised above ends up here.
  return "Failed to write document";
}

}  // namespace quireline
