// Image and XPS composition: lays a picture (every frame of it) or an XPS document out on the
// sheet a print job chose, into a PDF that the print queue receives. The heavy libraries behind
// it (image decoders, the XPS renderer) are loaded on first use, never at start-up, so an agent
// that prints no image or XPS document does not carry them.
#pragma once

#include <filesystem>

#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/utils/result.h"

namespace quireline {

// Where an image of `width` x `height` (any unit, the same for both) lands on a sheet of
// `sheet_width` x `sheet_height` (same unit as each other). A landscape image is turned a quarter
// when `may_turn` and the sheet is not landscape; a square one never is. The turn is a quarter
// counter-clockwise, the way a landscape page is turned onto portrait paper (IPP's landscape),
// so the top of the picture ends up along the sheet's left edge.
struct ImagePlacement {
  bool turned = false;
  double scale = 0;         // image units to sheet units
  double left = 0, top = 0;  // the drawn box's corner on the sheet, in sheet units
  double drawn_width = 0, drawn_height = 0;  // the box on the sheet, after turning and scaling
};
ImagePlacement placeImage(double width, double height, double sheet_width, double sheet_height, bool may_turn);

// What an image job asks of its layout beyond the sheet.
struct ImageLayoutRequest {
  bool may_turn = true;  // the job named no orientation
  int raster_dpi = 300;  // decoded frames are shrunk to what the sheet holds at this resolution
};

// Writes `output` with one sheet-sized page per frame of `source` (every page of a TIFF, every
// frame of an animated GIF or WebP), each upright as its camera took it, scaled to fit and
// centred. A plain JPEG keeps its own bytes. Returns the page count. Errors (exact texts):
//   "Invalid path"                    the path is empty or names no file
//   "Failed to open the document"     no decoder for PNG, JPEG, GIF, BMP, TIFF or WebP opens it
//   "Render error"                    a frame cannot be read, converted or drawn
//   "Cairo print context error"       the PDF cannot be created or finished, or the imaging
//                                     module cannot be loaded (the text then says why)
// Blocking.
Result<int> composeImage(const std::filesystem::path& source, const std::filesystem::path& output,
                         const SheetLayout& sheet, const ImageLayoutRequest& request);

// Writes `output` with one sheet-sized page per page of the XPS document `source`, each kept as
// vectors, fitted and centred like a PDF page (placePage) and never turned. Returns the page
// count. Errors (exact texts):
//   "Failed to write document"         not an XPS package, or a page cannot be rendered
//   "Stream is not available"          the PDF cannot be created or finished
//   "Failed to create object factory"  the imaging module cannot be loaded (the text then says why)
// Blocking.
Result<int> composeXps(const std::filesystem::path& source, const std::filesystem::path& output,
                       const SheetLayout& sheet);

}  // namespace quireline
