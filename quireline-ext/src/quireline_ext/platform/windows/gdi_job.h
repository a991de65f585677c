// A PDF printed as one GDI job: PDFium renders each page into an enhanced metafile whose
// reference device is the printer, and the metafile is played onto the printer's page, scaled to
// fit the physical sheet and centred, never turned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quireline_ext/utils/result.h"

namespace quireline::windows {

// Prints `pdf` on `printer_name` with `devmode` (a DEVMODEW as bytes), as the spool document
// `document_name`. Blocking; renders one document at a time in the whole process. Errors (exact
// texts; {page} counts from 0, {rc} is what GDI returned):
//   "PDFium is not installed (required for PDF printing: {why})"   pdfium.dll missing or unusable
//   "Failed to open printer", "File I/O error",
//   "StartDocW failed (returned {rc})", "StartPage failed for page {page} (returned {rc})",
//   "EndPage failed for page {page} (returned {rc})", "EndDoc failed (returned {rc})",
//   "PDFium failed to load the document (error {code})", "Failed to create EMF for page {page}",
//   "Failed to playback EMF for page {page}".
// After StartDocW a failure aborts the spool document, so nothing half-printed is released.
Status printPdfWithGdi(const std::string& printer_name, const std::vector<std::uint8_t>& devmode,
                       const std::filesystem::path& pdf, const std::string& document_name);

}  // namespace quireline::windows
