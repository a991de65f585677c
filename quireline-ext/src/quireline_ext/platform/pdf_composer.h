// PDF composition: re-lays a PDF document out on the sheet a print job chose, one output page
// per source page, each page kept as vectors, scaled to fit the sheet, centred and never
// rotated. The output is what the print queue receives.
#pragma once

#include <filesystem>

#include "quireline_ext/utils/result.h"

namespace quireline {

// The sheet and its printable area, in points (1/72 inch), and the device grid on which the
// placement is rounded (the printer's resolution).
struct SheetLayout {
  double width_pt = 0;
  double height_pt = 0;
  double printable_left_pt = 0;  // where the printable area starts on the sheet
  double printable_top_pt = 0;
  int dpi_x = 600;
  int dpi_y = 600;
};

// Where one page lands, in device pixels of the sheet's grid.
struct PagePlacement {
  long render_width = 0;   // the page at device resolution
  long render_height = 0;
  double scale = 0;        // fit factor from the rendered page to the sheet
  long left = 0;           // destination relative to the printable area's corner
  long top = 0;
  long width = 0;
  long height = 0;
};

// Fit-and-centre arithmetic for a page of `width_pt` x `height_pt` points: the page is rendered
// at the device resolution, scaled by the smaller of the two sheet/page ratios, rounded to whole
// pixels (halves away from zero) and centred on the physical sheet; the offsets are relative to
// the printable area, whose corner is the device's origin.
PagePlacement placePage(double width_pt, double height_pt, const SheetLayout& sheet);

// Writes `output` with one page of the sheet's size per page of `source`. Returns the page count.
// Errors (exact texts): "File I/O error", "Poppler failed to load the document (error {code})"
// with code 2 (file), 3 (format) or 4 (password), "Failed to create PDF surface",
// "Failed to create page {i}" (page missing or of no size), "Failed to render page {i}",
// "Failed to finish PDF surface".
// Blocking; holds the process's PDF rendering slot while it runs.
Result<int> composePdf(const std::filesystem::path& source, const std::filesystem::path& output,
                       const SheetLayout& sheet);

}  // namespace quireline
