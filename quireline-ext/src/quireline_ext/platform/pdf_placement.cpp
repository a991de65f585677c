#include <cmath>

#include "quireline_ext/platform/pdf_composer.h"

namespace quireline {
namespace {

// Halves away from zero, and never past the range of a 32-bit device coordinate.
long round_device(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r > 2147483647.0) return 2147483647L;
  if (r < -2147483648.0) return -2147483648L;
  return static_cast<long>(r);
}

}  // namespace

PagePlacement placePage(double width_pt, double height_pt, const SheetLayout& sheet) {
  PagePlacement p;
  p.render_width = round_device(sheet.dpi_x * width_pt / 72.0);
  p.render_height = round_device(sheet.dpi_y * height_pt / 72.0);
  if (p.render_width <= 0 || p.render_height <= 0) return p;
  const double phys_w = std::round(sheet.width_pt * sheet.dpi_x / 72.0);
  const double phys_h = std::round(sheet.height_pt * sheet.dpi_y / 72.0);
  const long off_x = round_device(sheet.printable_left_pt * sheet.dpi_x / 72.0);
  const long off_y = round_device(sheet.printable_top_pt * sheet.dpi_y / 72.0);
  p.scale = std::min(phys_w / static_cast<double>(p.render_width), phys_h / static_cast<double>(p.render_height));
  p.width = round_device(static_cast<double>(p.render_width) * p.scale);
  p.height = round_device(static_cast<double>(p.render_height) * p.scale);
  // Integer halves, truncated, as a device context would take them.
  p.left = (static_cast<long>(phys_w) - p.width) / 2 - off_x;
  p.top = (static_cast<long>(phys_h) - p.height) / 2 - off_y;
  return p;
}

}  // namespace quireline
