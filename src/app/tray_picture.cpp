// The tray picture, drawn here rather than shipped as a file: a blue tile, a white page with
// lines of text and an amber quill across it. Drawn once, 4 x 4 samples per pixel.
#include <array>
#include <cmath>

#include "app/tray.h"

namespace lumaquill {
namespace {

struct Colour {
  double r, g, b, a;
};

// Signed distance to a rounded rectangle; negative inside.
double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
  double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  double hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
  double dx = std::fabs(x - cx) - hx, dy = std::fabs(y - cy) - hy;
  double outside = std::hypot(std::fmax(dx, 0.0), std::fmax(dy, 0.0));
  return outside + std::fmin(std::fmax(dx, dy), 0.0) - radius;
}

// Which colour a sample point takes, painted back to front; alpha 0 outside the tile.
Colour sample(double x, double y) {
  Colour c{0, 0, 0, 0};
  auto paint = [&](Colour top) { c = top; };
  if (rounded_rect(x, y, 0, 0, 32, 32, 7) <= 0) {
    double t = y / 32;
    paint({0.18 + (0.11 - 0.18) * t, 0.49 + (0.31 - 0.49) * t, 0.96 + (0.72 - 0.96) * t, 1});
  }
  if (rounded_rect(x, y, 7, 5, 22, 27, 1.5) <= 0) paint({1, 1, 1, 1});
  for (double line_y : {10.0, 14.0, 18.0, 22.0}) {
    double end = line_y == 22.0 ? 15.0 : 19.5;
    if (rounded_rect(x, y, 9.5, line_y, end, line_y + 1.6, 0.8) <= 0) paint({0.70, 0.77, 0.88, 1});
  }
  // The quill: a long thin feather along the diagonal from the nib (12, 27) up to (29, 3).
  const double nib_x = 12, nib_y = 27, tip_x = 29, tip_y = 3;
  double len = std::hypot(tip_x - nib_x, tip_y - nib_y);
  double ux = (tip_x - nib_x) / len, uy = (tip_y - nib_y) / len;
  double along = (x - nib_x) * ux + (y - nib_y) * uy;      // 0 at the nib, len at the tip
  double across = -(x - nib_x) * uy + (y - nib_y) * ux;    // distance from the shaft
  if (along >= 0 && along <= len) {
    double t = along / len;
    double half_width = t < 0.25 ? 0.9 : 3.4 * std::sin((t - 0.25) / 0.75 * 3.14159265);
    if (std::fabs(across) <= std::fmax(half_width, 0.9)) paint({0.98, 0.68, 0.13, 1});
    if (std::fabs(across) <= 0.45 && t > 0.2) paint({0.55, 0.30, 0.05, 1});
  }
  return c;
}

std::array<std::uint8_t, kTrayPictureSize * kTrayPictureSize * 4> draw() {
  std::array<std::uint8_t, kTrayPictureSize * kTrayPictureSize * 4> pixels{};
  constexpr int kSamples = 4;
  for (int py = 0; py < kTrayPictureSize; ++py) {
    for (int px = 0; px < kTrayPictureSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Colour c = sample(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      }
      std::uint8_t* out = &pixels[(py * kTrayPictureSize + px) * 4];
      // Averaged premultiplied, stored straight.
      out[0] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * r / a)) : 0;
      out[1] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * g / a)) : 0;
      out[2] = a > 0 ? static_cast<std::uint8_t>(std::lround(255 * b / a)) : 0;
      out[3] = static_cast<std::uint8_t>(std::lround(255 * a / (kSamples * kSamples)));
    }
  }
  return pixels;
}

}  // namespace

std::span<const std::uint8_t> tray_picture() {
  static const auto pixels = draw();
  return pixels;
}

}  // namespace lumaquill
