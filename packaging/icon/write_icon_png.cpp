// Writes the tray picture as a PNG file, the icon of the desktop entry: one picture for the
// tray, the menu and the package. Build-time tool: write_icon_png OUTPUT.PNG
#include <cairo.h>

#include <cstdio>
#include <cstring>

#include "app/tray.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const int size = lumaquill::kTrayPictureSize;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  auto rgba = lumaquill::tray_picture();
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint8_t* in = &rgba[(y * size + x) * 4];
      // Cairo keeps native-endian, premultiplied 0xAARRGGBB words.
      auto premultiply = [&](std::uint8_t c) { return static_cast<std::uint32_t>((c * in[3] + 127) / 255); };
      std::uint32_t word = static_cast<std::uint32_t>(in[3]) << 24 | premultiply(in[0]) << 16 |
                           premultiply(in[1]) << 8 | premultiply(in[2]);
      std::memcpy(data + y * stride + x * 4, &word, sizeof word);
    }
  }
  cairo_surface_mark_dirty(surface);
  const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", argv[1], cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
