/*
 * Lays a picture's frames out as a temporary PDF that the PDF submission can send. The ticket
 * becomes job options first, because both the sheet and the drawing resolution are derived from
 * them.
 */
#include "quireline_ext/printing/image_printing.h"

#include <algorithm>

#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/temp_file.h"
#include "quireline_ext/ticket/queue_print_tickets.h"

namespace quireline {

int rasterResolutionForJob(const JobOptions& options) {
  // "1200x600dpi" gives 1200, so neither direction loses detail.
  if (auto resolution = resolutionOption(options)) return std::max(resolution->x_dpi, resolution->y_dpi);
  // Also reached when the option's text does not parse; the queue's own default is not consulted.
  return 300;
}

Result<ComposedPdf> composeImageForJob(QueueReading& queue, const std::filesystem::path& image, std::string_view ticket,
                                       bool orientation_not_given) {
  if (image.empty()) return Err("Invalid path");
  ComposedPdf composed;
  composed.options = ticketToJobOptions(queue, ticket);
  composed.ticket = std::string(ticket);
  const SheetLayout sheet = sheetForJob(queue.capabilities(), composed.options);

  auto file = TempFile::create(temp_folder(), ".tmp", ".pdf");
  if (!file) return Err("Cairo print context error");
  auto released = file->close_and_release();
  if (!released) return Err("Cairo print context error");
  // Owned before composing, so that a failed composition deletes the file on return.
  composed.file = std::move(*released);
  const ImageLayoutRequest request{orientation_not_given, rasterResolutionForJob(composed.options)};
  auto pages = composeImage(image, composed.file.path(), sheet, request);
  if (!pages) return Err(pages.error());

  composed.job_name = image.filename().string();
  // A path ending in a separator has no filename part.
  if (composed.job_name.empty()) composed.job_name = image.string();
  return composed;
}

}  // namespace quireline
