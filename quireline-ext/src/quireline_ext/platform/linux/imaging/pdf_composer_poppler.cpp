// PDF composition with poppler and cairo, inside the imaging module: the agent carries neither
// library until its first PDF job. The rendering slot is taken on the agent's side of the border.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "quireline_ext/platform/linux/imaging/cairo_handles.h"
#include "quireline_ext/platform/linux/imaging/composers.h"

namespace quireline::imaging {
namespace {

// Load failures numbered as print libraries commonly number them: 2 the file, 3 the format,
// 4 a password is needed.
int load_error_code(const GError* error) {
  if (error && error->domain == POPPLER_ERROR) {
    if (error->code == POPPLER_ERROR_ENCRYPTED) return 4;
    if (error->code == POPPLER_ERROR_OPEN_FILE) return 2;
    return 3;
  }
  if (error && (error->domain == G_FILE_ERROR || error->domain == G_IO_ERROR)) return 2;
  return 3;
}

}  // namespace

Result<int> composePdfWithPoppler(const std::filesystem::path& source, const std::filesystem::path& output,
                                  const SheetLayout& sheet) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("File I/O error");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) >= (1ULL << 32)) {
    ::close(fd);
    return Err("File I/O error");
  }
  GError* error = nullptr;
  // Poppler owns the descriptor from here on, also when loading fails, and reads it on demand.
  GPtr<PopplerDocument> document(poppler_document_new_from_fd(fd, nullptr, &error));
  if (!document) {
    int code = load_error_code(error);
    if (error) g_error_free(error);
    return Err("Poppler failed to load the document (error " + std::to_string(code) + ")");
  }

  const int pages = std::max(0, poppler_document_get_n_pages(document.get()));
  if (pages == 0) {
    // A cairo document always has a page, and a blank sheet is not what an empty document asks
    // for: the queue gets the empty document itself.
    std::error_code ec;
    if (!std::filesystem::copy_file(source, output, std::filesystem::copy_options::overwrite_existing, ec)) {
      return Err("Failed to create PDF surface");
    }
    return 0;
  }

  SurfacePtr surface(
      cairo_pdf_surface_create(output.c_str(), sheet.width_pt, sheet.height_pt));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to create PDF surface");
  ContextPtr cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to create PDF surface");

  const double pt_per_px_x = 72.0 / sheet.dpi_x;
  const double pt_per_px_y = 72.0 / sheet.dpi_y;
  const double origin_x = std::round(sheet.printable_left_pt * sheet.dpi_x / 72.0);
  const double origin_y = std::round(sheet.printable_top_pt * sheet.dpi_y / 72.0);
  for (int i = 0; i < pages; ++i) {
    GPtr<PopplerPage> page(poppler_document_get_page(document.get(), i));
    double w = 0, h = 0;
    if (page) poppler_page_get_size(page.get(), &w, &h);
    PagePlacement place = placePage(w, h, sheet);
    if (!page || !(w > 0) || !(h > 0) || place.width <= 0 || place.height <= 0) {
      return Err("Failed to create page " + std::to_string(i));
    }
    cairo_save(cr.get());
    // Back from printable-area pixels to sheet points, then from page points into the box.
    cairo_translate(cr.get(), (origin_x + place.left) * pt_per_px_x, (origin_y + place.top) * pt_per_px_y);
    cairo_scale(cr.get(), place.width * pt_per_px_x / w, place.height * pt_per_px_y / h);
    cairo_rectangle(cr.get(), 0, 0, w, h);
    cairo_clip(cr.get());
    poppler_page_render_for_printing(page.get(), cr.get());
    cairo_restore(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to render page " + std::to_string(i));
    cairo_show_page(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to render page " + std::to_string(i));
  }
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err("Failed to finish PDF surface");
  return pages;
}

}  // namespace quireline::imaging
