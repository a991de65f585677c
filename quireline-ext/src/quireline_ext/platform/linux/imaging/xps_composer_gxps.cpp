// XPS documents rendered by libgxps onto a cairo PDF surface: every glyph and path stays a
// vector, and each page is placed on the sheet as a PDF page is (placePage), never turned.
#include <cairo-pdf.h>
#include <libgxps/gxps.h>

#include <cmath>

#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/linux/imaging/cairo_handles.h"
#include "quireline_ext/platform/linux/imaging/composers.h"

namespace quireline::imaging {

// Returns the number of pages written. The first page that cannot be loaded, placed or rendered
// fails the whole document, and the GError text is freed without being passed on.
Result<int> composeXpsWithGxps(const std::filesystem::path& source, const std::filesystem::path& output,
                               const SheetLayout& sheet) {
  constexpr const char* kWrite = "Failed to write document";
  GPtr<GFile> file(g_file_new_for_path(source.c_str()));
  GError* raw_error = nullptr;
  GPtr<GXPSFile> xps(gxps_file_new(file.get(), &raw_error));
  ErrorPtr error(raw_error);
  if (!xps) return Err(kWrite);
  // GLib wants the error pointer null on entry. Reusing raw_error keeps to that because each
  // failure returns before the next call.
  GPtr<GXPSDocument> document(gxps_file_get_document(xps.get(), 0, &raw_error));
  error.reset(raw_error);
  if (!document) return Err(kWrite);
  const int pages = static_cast<int>(gxps_document_get_n_pages(document.get()));
  if (pages <= 0) return Err(kWrite);

  SurfacePtr surface(cairo_pdf_surface_create(output.c_str(), sheet.width_pt, sheet.height_pt));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err("Stream is not available");
  ContextPtr cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err("Stream is not available");

  const double pt_per_px_x = 72.0 / sheet.dpi_x;
  const double pt_per_px_y = 72.0 / sheet.dpi_y;
  // The printable origin is rounded to a whole device pixel: 12.5 pt at 600 dpi is 104.17, so 104
  // pixels, which the translation below turns back into 12.48 pt.
  const double origin_x = std::round(sheet.printable_left_pt * sheet.dpi_x / 72.0);
  const double origin_y = std::round(sheet.printable_top_pt * sheet.dpi_y / 72.0);
  for (int i = 0; i < pages; ++i) {
    GPtr<GXPSPage> page(gxps_document_get_page(document.get(), static_cast<guint>(i), &raw_error));
    error.reset(raw_error);
    if (!page) return Err(kWrite);
    // XPS measures in 1/96 inch.
    double w96 = 0, h96 = 0;
    gxps_page_get_size(page.get(), &w96, &h96);
    const double w = w96 * 72.0 / 96.0, h = h96 * 72.0 / 96.0;
    PagePlacement place = placePage(w, h, sheet);
    // Written as !(w > 0) so that NaN is refused too; the scale below divides by the page size.
    if (!(w > 0) || !(h > 0) || place.width <= 0 || place.height <= 0) return Err(kWrite);
    cairo_save(cr.get());
    cairo_translate(cr.get(), (origin_x + place.left) * pt_per_px_x, (origin_y + place.top) * pt_per_px_y);
    // Scaling comes after the translation, so the offset stays in points. A page 816 units wide
    // placed 4800 pixels wide at 600 dpi covers 576 pt, a factor of about 0.706.
    cairo_scale(cr.get(), place.width * pt_per_px_x / w96, place.height * pt_per_px_y / h96);
    // The clip is given in XPS units because the scale is already in force; it keeps drawing
    // beyond the page's edge off the rest of the sheet.
    cairo_rectangle(cr.get(), 0, 0, w96, h96);
    cairo_clip(cr.get());
    const gboolean rendered = gxps_page_render(page.get(), cr.get(), &raw_error);
    error.reset(raw_error);
    // Drops this page's transform and clip, which would otherwise add up with those of the next
    // page.
    cairo_restore(cr.get());
    if (!rendered || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err(kWrite);
    cairo_show_page(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err(kWrite);
  }
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err(kWrite);
  return pages;
}

}  // namespace quireline::imaging
