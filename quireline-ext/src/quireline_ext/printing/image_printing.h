// Image printing: every frame of a picture laid out on the job's sheet (turned to fit it when the
// job names no orientation) and sent to the print queue as one job, through the same submission
// as a PDF document.
#pragma once

#include <filesystem>
#include <string_view>

#include "quireline_ext/platform/print_queue.h"
#include "quireline_ext/printing/pdf_printing.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// The resolution decoded frames are drawn at: the larger of the two directions of the job's
// "printer-resolution" option, else 300 dpi.
int rasterResolutionForJob(const JobOptions& options);

// Lays `image` out, one page per frame, on the sheet the merged `ticket` names on the queue as
// read; the job is named after the file. Asks nobody; blocking. Errors (exact texts):
//   "Invalid path", "Failed to open the document", "Render error", "Cairo print context error"
//   (see image_composer.h); the last also when the composed copy cannot be created.
Result<ComposedPdf> composeImageForJob(QueueReading& queue, const std::filesystem::path& image, std::string_view ticket,
                                       bool orientation_not_given);

}  // namespace quireline
