// XPS printing: the spooler takes no XPS, so the document is rendered as vectors onto the job's
// sheet, page by page, and the result goes to the print queue as one job through the same
// submission as a PDF document.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/printing/pdf_printing.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// Lays the XPS document out on the sheet the merged `ticket` names on the queue as read; the
// job is named after the file. Asks nobody; blocking. Errors (exact texts):
//   "Failed to write document"          not an XPS package, or a page cannot be rendered
//   "Stream is not available"           the composed copy cannot be created or finished
//   "Failed to create object factory"   the renderer cannot be loaded (the text says why)
// Its submission (submitComposedPdf) fails in the same words:
//   "Failed to apply print ticket"      the spooler refused the job's options
//   "Failed to start job"               the queue cannot be reached or will not take the job
//   "Failed to write document"          the document could not be handed over
Result<ComposedPdf> composeXpsForJob(QueueReading& queue, const std::filesystem::path& xps, std::string_view ticket);

// The submission failure texts above, from the spooler's (submitPdfJob's).
std::string xpsSubmissionFailure(const std::string& spooler_text);

}  // namespace quireline
