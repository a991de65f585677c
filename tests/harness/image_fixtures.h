// Pictures and XPS packages made for tests and benchmarks, with the libraries real ones come
// from (libvips for pictures, libarchive's zip writer for XPS packages).
#pragma once

#include <filesystem>
#include <utility>
#include <vector>

namespace lumaquill::test {

// A picture whose upright top-left corner is marked: light grey everywhere, a black square in
// that corner. Where the square ends up on paper tells which way the picture points. The format
// follows the file's extension (.jpg, .png, .gif, .tif, .webp, .bmp).
struct PictureSpec {
  int width = 0, height = 0;          // upright, in pixels
  double pixels_per_mm = 300 / 25.4;  // 0 for a file that states a resolution of 0
  int exif_orientation = 1;           // 6: stored turned, with the EXIF tag that turns it back
  int pages = 1;                      // frames of a GIF, pages of a TIFF
};
// False (with the reason on stderr) when libvips could not write it.
bool write_picture(const std::filesystem::path& path, const PictureSpec& spec);

// An XPS package with one fixed page per size (in 1/96 inch), each a grey page-sized rectangle
// with a black square in its top-left corner and `shapes` more small squares: vector paths only.
bool write_xps(const std::filesystem::path& path, const std::vector<std::pair<int, int>>& page_sizes,
               int shapes = 0);

}  // namespace lumaquill::test
