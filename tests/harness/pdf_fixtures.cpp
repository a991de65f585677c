/*
 * Writes PDFs in two ways and reads them back as pixels. Ordinary pages are drawn with cairo; the
 * odd documents, with no pages or with a password, are put together by hand from object texts,
 * because they need a structure cairo would not write. render_pdf goes the other way: poppler
 * draws each page on a white image, whose dark pixels are measured and converted back to points,
 * so results can be compared with page sizes at any resolution.
 */
#include "harness/pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <poppler.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace lumaquill::test {

void write_test_pdf(const std::filesystem::path& path, const std::vector<PdfPageSpec>& pages) {
  // cairo wants a size when the surface is made. It is replaced page by page below, so 100 by 100
  // only serves an empty list.
  const PdfPageSpec first = pages.empty() ? PdfPageSpec{100, 100, ""} : pages.front();
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), first.width_pt, first.height_pt);
  cairo_t* cr = cairo_create(surface);
  for (const auto& page : pages) {
    // The size must be set before anything is drawn on the page, as it applies to the current page
    // and those after it.
    cairo_pdf_surface_set_size(surface, page.width_pt, page.height_pt);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, 0, 0, page.width_pt, page.height_pt);
    cairo_fill(cr);
    if (!page.text.empty()) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      // Without the white band the black text would vanish in the black page. The baseline at 20
      // keeps 12-point text inside its 30 points.
      cairo_rectangle(cr, 0, 0, page.width_pt, 30);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 12);
      cairo_move_to(cr, 10, 20);
      cairo_show_text(cr, page.text.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  // Finishing the surface writes the rest of the file, so the status is read after it to catch
  // write errors, and before destroy, while the surface still exists.
  bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) throw std::runtime_error("cairo could not write " + path.string());
}

namespace {

// Writes objects 1..n and a cross-reference table with their true offsets.
void write_raw_pdf(const std::filesystem::path& path, const std::vector<std::string>& objects,
                   const std::string& trailer_extra) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at its "N 0 obj" line. Objects are
    // numbered by position: "3 0 R" means the third string of the list, and the catalog must come
    // first because the trailer names object 1 as root.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[24];
    // Each table entry must be exactly 20 bytes, as readers find entry N by multiplying: 10 + 1 +
    // 5 + 1 + 1 characters, then a space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

void write_zero_page_pdf(const std::filesystem::path& path) {
  write_raw_pdf(path, {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}, "");
}

void write_password_pdf(const std::filesystem::path& path) {
  // RC4 40-bit standard handler. The /U entry was not computed from an empty password, so the
  // empty password does not open the document.
  const std::string o(64, 'A');
  // 64 hex digits make the 32 bytes that /U must have, just as /O above; a wrong length would make
  // the file malformed instead of locked.
  const std::string u = "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";
  write_raw_pdf(path,
                {"<< /Type /Catalog /Pages 2 0 R >>",
                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
                 "<< /Filter /Standard /V 1 /R 2 /O <" + o + "> /U <" + u + "> /P -44 >>"},
                "/Encrypt 4 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]");
}

std::vector<RenderedPage> render_pdf(const std::filesystem::path& path, double dpi) {
  std::vector<RenderedPage> result;
  // poppler opens URIs, and a file URI can only be made from an absolute path.
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (!doc) return result;
  for (int i = 0; i < poppler_document_get_n_pages(doc); ++i) {
    PopplerPage* page = poppler_document_get_page(doc, i);
    RenderedPage r;
    poppler_page_get_size(page, &r.width_pt, &r.height_pt);
    // Pixels per point, a point being 1/72 inch: 144 dpi gives 2.
    const double k = dpi / 72.0;
    const int w = static_cast<int>(std::ceil(r.width_pt * k));
    const int h = static_cast<int>(std::ceil(r.height_pt * k));
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(image);
    // A new RGB24 image is all zero, which is black. Without this white ground the whole page
    // would count as ink.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, k, k);
    poppler_page_render_for_printing(page, cr);
    cairo_destroy(cr);
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    // The box starts inside out so that the first dark pixel sets all four sides; max_x still at
    // -1 means there was none.
    int min_x = w, min_y = h, max_x = -1, max_y = -1;
    for (int y = 0; y < h; ++y) {
      // Rows are `stride` bytes apart, which may be more than four bytes per pixel.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) {
        std::uint32_t px = row[x];
        int grey = (((px >> 16) & 0xff) + ((px >> 8) & 0xff) + (px & 0xff)) / 3;
        if (grey < 128) {
          min_x = std::min(min_x, x);
          max_x = std::max(max_x, x);
          min_y = std::min(min_y, y);
          max_y = std::max(max_y, y);
        }
      }
    }
    if (max_x >= 0) {
      // The last dark pixel is included, hence the + 1. With k = 2, dark columns 20 to 39 give an
      // ink box from 10 to 20 points.
      r.ink = {true, min_x / k, min_y / k, (max_x + 1) / k, (max_y + 1) / k};
    }
    cairo_surface_destroy(image);
    gchar* text = poppler_page_get_text(page);
    if (text) r.text = text;
    g_free(text);
    g_object_unref(page);
    result.push_back(std::move(r));
  }
  g_object_unref(doc);
  return result;
}

}  // namespace lumaquill::test
