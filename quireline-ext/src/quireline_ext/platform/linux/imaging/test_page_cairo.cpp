// The printer test page, drawn with cairo inside the imaging module.
#include <cairo-pdf.h>
#include <cairo.h>

#include <string>

#include "quireline_ext/platform/linux/imaging/cairo_handles.h"
#include "quireline_ext/platform/linux/imaging/composers.h"

namespace quireline::imaging {

namespace {

// The y given is the text baseline, not its top edge. Font face and colour come from the context's
// current state, so the caller sets them before calling.
void text_at(cairo_t* cr, double x, double y, double size, const std::string& text) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

}  // namespace

Result<int> drawTestPageWithCairo(const std::filesystem::path& output, const TestPageContent& content) {
  // A zero or negative size falls back to A4 in points.
  const double width = content.width_pt > 0 ? content.width_pt : 595.276;
  const double height = content.height_pt > 0 ? content.height_pt : 841.89;
  SurfacePtr surface(cairo_pdf_surface_create(output.c_str(), width, height));
  // Cairo reports failure through the status of the surface it returns, so a null check alone
  // would miss an unwritable output path.
  if (!surface || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to create PDF surface");
  ContextPtr cr(cairo_create(surface.get()));
  cairo_t* c = cr.get();
  const double margin = 54;  // three quarters of an inch, inside most printers' printable area
  const double bar_width = width - 2 * margin;

  cairo_set_source_rgb(c, 0, 0, 0);
  cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  text_at(c, margin, margin + 28, 28, content.title);
  cairo_select_font_face(c, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  double y = margin + 70;
  for (const auto& line : content.lines) {
    text_at(c, margin, y, 14, line);
    y += 22;
  }

  // The colour bar: the hue circle from red through green and blue back to red.
  y += 20;
  const double bar_height = 48;
  const int steps = 96;
  for (int i = 0; i < steps; ++i) {
    // h stays below 6: the last strip, i = 95, gives 5.9375, so the default case is sector 5. For
    // i = 24, h is 1.5, so sector 1 with f = 0.5 gives r = 0.5 and g = 1.
    const double h = 6.0 * i / steps;
    const int sector = static_cast<int>(h);
    const double f = h - sector;
    double r = 0, g = 0, b = 0;
    switch (sector) {
      case 0: r = 1; g = f; break;
      case 1: r = 1 - f; g = 1; break;
      case 2: g = 1; b = f; break;
      case 3: g = 1 - f; b = 1; break;
      case 4: r = f; b = 1; break;
      default: r = 1; b = 1 - f; break;
    }
    cairo_set_source_rgb(c, r, g, b);
    // The extra half point runs under the next strip, which is painted over it, so no hairline
    // gaps show between neighbours.
    cairo_rectangle(c, margin + bar_width * i / steps, y, bar_width / steps + 0.5, bar_height);
    cairo_fill(c);
  }
  y += bar_height + 16;
  // The greyscale bar: eleven steps from white to black, outlined so the white step shows.
  const int greys = 11;
  for (int i = 0; i < greys; ++i) {
    // Dividing by greys - 1 makes both ends exact: i = 0 gives 1, i = 5 gives 0.5 and i = 10 gives
    // 0.
    const double level = 1.0 - static_cast<double>(i) / (greys - 1);
    cairo_set_source_rgb(c, level, level, level);
    cairo_rectangle(c, margin + bar_width * i / greys, y, bar_width / greys, bar_height);
    cairo_fill(c);
  }
  cairo_set_source_rgb(c, 0, 0, 0);
  cairo_set_line_width(c, 0.5);
  cairo_rectangle(c, margin, y, bar_width, bar_height);
  cairo_stroke(c);

  cairo_show_page(c);
  // The context goes before the surface is finished, and c dangles from here on. Finishing writes
  // out the rest of the PDF, so a late write error shows only in the status read after it.
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to finish PDF surface");
  return 1;
}

}  // namespace quireline::imaging
