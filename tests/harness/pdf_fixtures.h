// PDF documents made for tests, and a way to see where a PDF page puts its ink.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumaquill::test {

struct PdfPageSpec {
  double width_pt;
  double height_pt;
  std::string text;  // drawn as real text, so a vector copy keeps it extractable
};

// A PDF with one page per PdfPageSpec; each page is filled black edge to edge, except a white band
// at the top in which `text` is written.
void write_test_pdf(const std::filesystem::path& path, const std::vector<PdfPageSpec>& pages);

// A well-formed PDF whose page tree is empty.
void write_zero_page_pdf(const std::filesystem::path& path);

// A PDF with a standard security handler whose user password is not empty: readers must ask
// for a password before they can open it.
void write_password_pdf(const std::filesystem::path& path);

struct InkBox {
  bool any = false;
  double left_pt = 0, top_pt = 0, right_pt = 0, bottom_pt = 0;  // on the page, from its top-left
};

struct RenderedPage {
  double width_pt = 0, height_pt = 0;
  InkBox ink;
  std::string text;
};

// Rasterises every page of `path` at `dpi` (ink = pixels darker than mid grey) and extracts its
// text. An empty result when the document does not load.
std::vector<RenderedPage> render_pdf(const std::filesystem::path& path, double dpi = 72);

}  // namespace lumaquill::test
