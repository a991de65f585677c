// Pictures decoded by libvips and drawn with cairo onto a PDF surface, one sheet per frame.
//
// Memory follows the sheet, not the picture: a frame that has to be decoded is shrunk while it
// loads (libvips' thumbnail pipeline streams the file) to what the sheet holds at the job's
// raster resolution, and only that shrunk frame is ever whole in memory. A plain JPEG is not
// decoded at all: its bytes go into the PDF unchanged and the page's transform does the turning
// and scaling.
#include <cairo-pdf.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/linux/imaging/cairo_handles.h"
#include "quireline_ext/platform/linux/imaging/composers.h"

namespace quireline::imaging {
namespace {

constexpr const char* kOpen = "Failed to open the document";
constexpr const char* kRender = "Render error";
constexpr const char* kContext = "Cairo print context error";

struct VipsUnref {
  void operator()(VipsImage* i) const { if (i) g_object_unref(i); }
};
using ImagePtr = std::unique_ptr<VipsImage, VipsUnref>;
struct RegionUnref {
  void operator()(VipsRegion* r) const { if (r) g_object_unref(r); }
};

bool start_vips() {
  static bool started = [] {
    if (VIPS_INIT("lumaquill") != 0) return false;
    // A job's images must not outlive the job: libvips' operation cache would keep the last
    // decoded frames (and open files) for the next caller.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  return started;
}

// Clears libvips' per-thread error text, so one job's failure never shows in another's log.
struct VipsErrorReset {
  ~VipsErrorReset() { vips_error_clear(); }
};

std::string loader_of(VipsImage* image) {
  const char* name = nullptr;
  if (vips_image_get_typeof(image, "vips-loader") && vips_image_get_string(image, "vips-loader", &name) == 0 && name)
    return name;
  return {};
}

bool starts_with_bytes(const std::filesystem::path& path, std::string_view magic) {
  std::ifstream in(path, std::ios::binary);
  std::string head(magic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return in.gcount() == static_cast<std::streamsize>(magic.size()) && head == magic;
}

// The formats a print job may carry, by the libvips loader that opened them. BMP comes through
// libvips' ImageMagick loader, which would open far more than pictures (PDF, SVG, text), so
// that loader counts only for a file that starts as a BMP does.
bool printable_format(const std::string& loader, const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 5> kLoaders = {"jpegload", "pngload", "gifload", "webpload",
                                                                "tiffload"};
  for (std::string_view l : kLoaders)
    if (loader == l) return true;
  return loader == "magickload" && starts_with_bytes(path, "BM");
}

// Pixels per inch from libvips' pixels per millimetre. GIF and WebP state no resolution (libvips
// then says 1 pixel per millimetre), and a resolution of 0 or less is no resolution either:
// both count as 96, the screen resolution pictures without one are made for.
double dpi_of(double pixels_per_mm, const std::string& loader) {
  if (loader == "gifload" || loader == "webpload") return 96;
  const double dpi = pixels_per_mm * 25.4;
  return dpi > 0 ? dpi : 96;
}

// The frame as it will be drawn: its size in pixels as stored, the EXIF orientation that makes
// it upright, and its upright size in 1/96 inch.
struct Frame {
  int stored_width = 0, stored_height = 0;
  int orientation = 1;  // EXIF 1..8
  double width_dip = 0, height_dip = 0;
  bool swaps() const { return orientation >= 5; }
  int upright_width() const { return swaps() ? stored_height : stored_width; }
  int upright_height() const { return swaps() ? stored_width : stored_height; }
};

Frame frame_of(VipsImage* header, const std::string& loader) {
  Frame f;
  f.stored_width = vips_image_get_width(header);
  f.stored_height = vips_image_get_height(header);
  f.orientation = std::clamp(vips_image_get_orientation(header), 1, 8);
  double dpi_x = dpi_of(vips_image_get_xres(header), loader);
  double dpi_y = dpi_of(vips_image_get_yres(header), loader);
  if (f.swaps()) std::swap(dpi_x, dpi_y);
  f.width_dip = f.upright_width() * 96.0 / dpi_x;
  f.height_dip = f.upright_height() * 96.0 / dpi_y;
  return f;
}

// From stored pixels to upright pixels, for EXIF orientation 1..8.
cairo_matrix_t orientation_matrix(int orientation, double w, double h) {
  cairo_matrix_t m;
  switch (orientation) {
    case 2: cairo_matrix_init(&m, -1, 0, 0, 1, w, 0); break;    // mirrored left to right
    case 3: cairo_matrix_init(&m, -1, 0, 0, -1, w, h); break;   // upside down
    case 4: cairo_matrix_init(&m, 1, 0, 0, -1, 0, h); break;    // mirrored top to bottom
    case 5: cairo_matrix_init(&m, 0, 1, 1, 0, 0, 0); break;     // transposed
    case 6: cairo_matrix_init(&m, 0, 1, -1, 0, h, 0); break;    // first row on the right
    case 7: cairo_matrix_init(&m, 0, -1, -1, 0, h, w); break;   // transversed
    case 8: cairo_matrix_init(&m, 0, -1, 1, 0, 0, w); break;    // first row on the left
    default: cairo_matrix_init_identity(&m); break;
  }
  return m;
}

// Draws `image` (`width` x `height` pixels as stored, `orientation` making it upright) where
// `place` puts the frame on the page.
void draw(cairo_t* cr, cairo_surface_t* image, int width, int height, int orientation, const Frame& frame,
          const ImagePlacement& place) {
  cairo_save(cr);
  cairo_translate(cr, place.left, place.top);
  cairo_scale(cr, place.scale, place.scale);
  if (place.turned) {
    // A quarter counter-clockwise: the frame's top edge runs up the drawn box's left side.
    cairo_matrix_t turn;
    cairo_matrix_init(&turn, 0, -1, 1, 0, 0, frame.width_dip);
    cairo_transform(cr, &turn);
  }
  const bool swaps = orientation >= 5;
  cairo_scale(cr, frame.width_dip / (swaps ? height : width), frame.height_dip / (swaps ? width : height));
  cairo_matrix_t upright = orientation_matrix(orientation, width, height);
  cairo_transform(cr, &upright);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  cairo_restore(cr);
}

// A JPEG that a PDF reader shows as it is: 8-bit grey or YCbCr/RGB, baseline, extended or
// progressive Huffman coding (what cairo embeds; CMYK, 12-bit and arithmetic-coded files are
// decoded instead).
bool plain_jpeg(const std::string& bytes) {
  size_t i = 2;
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8)
    return false;
  while (i + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) return false;
    const unsigned marker = static_cast<unsigned char>(bytes[i + 1]);
    if (marker == 0xFF) { ++i; continue; }
    const size_t length = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (i + 10 > bytes.size()) return false;
      const unsigned precision = static_cast<unsigned char>(bytes[i + 4]);
      const unsigned components = static_cast<unsigned char>(bytes[i + 9]);
      return (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && precision == 8 &&
             (components == 1 || components == 3);
    }
    if (marker == 0xD9 || marker == 0xDA || length < 2) return false;
    i += 2 + length;
  }
  return false;
}

bool read_whole(const std::filesystem::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size <= 0) return false;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(bytes.data(), size);
  return in.gcount() == size;
}

// The JPEG's bytes as the picture's only data. The surface they are attached to is a single
// pixel: cairo places a JPEG's image over the whole of its surface, whatever the surface's size,
// and a surface of the photo's own size would be copied whole (cairo snapshots what a page
// paints) without one of its pixels ever being used.
Status draw_jpeg_unchanged(cairo_t* cr, std::string bytes, const Frame& frame, const ImagePlacement& place) {
  SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return Err(kRender);
  auto* owned = new std::string(std::move(bytes));
  cairo_status_t attached = cairo_surface_set_mime_data(
      image.get(), CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(owned->data()), owned->size(),
      [](void* p) { delete static_cast<std::string*>(p); }, owned);
  if (attached != CAIRO_STATUS_SUCCESS) {
    delete owned;
    return Err(kRender);
  }
  draw(cr, image.get(), 1, 1, frame.orientation, frame, place);
  return {};
}

// Copies an sRGB 8-bit image of 3 or 4 bands into a cairo image, strip by strip so that the
// decoded frame is whole only once, in cairo's buffer.
Result<SurfacePtr> to_cairo(VipsImage* rgb) {
  const int w = vips_image_get_width(rgb), h = vips_image_get_height(rgb);
  const int bands = vips_image_get_bands(rgb);
  const bool alpha = bands == 4;
  SurfacePtr surface(cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Err(kRender);
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(rgb));
  if (!region) return Err(kRender);
  constexpr int kStrip = 64;
  for (int top = 0; top < h; top += kStrip) {
    VipsRect rect{0, top, w, std::min(kStrip, h - top)};
    if (vips_region_prepare(region.get(), &rect) != 0) return Err(kRender);
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      const auto* in = reinterpret_cast<const unsigned char*>(VIPS_REGION_ADDR(region.get(), 0, y));
      auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(y) * stride);
      for (int x = 0; x < w; ++x, in += bands) {
        const std::uint32_t a = alpha ? in[3] : 255;
        // cairo keeps colour premultiplied by alpha.
        auto mul = [a](unsigned c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
        out[x] = (a << 24) | (mul(in[0]) << 16) | (mul(in[1]) << 8) | mul(in[2]);
      }
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// Decodes one frame, upright and shrunk to at most `box_width` x `box_height` pixels, as sRGB
// with 8 bits a channel (alpha kept).
Result<SurfacePtr> decode_frame(const std::filesystem::path& source, int page, bool paged, int box_width,
                                int box_height) {
  // A page of a many-page file is opened on its own and streamed through the shrink; a single
  // picture goes by file name, which lets the loader shrink while it decodes (JPEG, WebP).
  VipsImage* raw = nullptr;
  int failed = 0;
  if (paged) {
    ImagePtr frame(vips_image_new_from_file(source.c_str(), "page", page, "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!frame) return Err(kRender);
    failed = vips_thumbnail_image(frame.get(), &raw, box_width, "height", box_height, "size", VIPS_SIZE_DOWN, nullptr);
  } else {
    failed = vips_thumbnail(source.c_str(), &raw, box_width, "height", box_height, "size", VIPS_SIZE_DOWN, nullptr);
  }
  ImagePtr thumb(raw);
  if (failed || !thumb) return Err(kRender);

  VipsImage* step = nullptr;
  if (vips_colourspace(thumb.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return Err(kRender);
  ImagePtr srgb(step);
  if (vips_cast_uchar(srgb.get(), &step, nullptr) != 0) return Err(kRender);
  ImagePtr bytes(step);
  const int bands = vips_image_get_bands(bytes.get());
  const int keep = (bands >= 4 && vips_image_hasalpha(bytes.get())) ? 4 : 3;
  if (bands < 3) return Err(kRender);
  if (bands != keep) {
    if (vips_extract_band(bytes.get(), &step, 0, "n", keep, nullptr) != 0) return Err(kRender);
    bytes.reset(step);
  }
  return to_cairo(bytes.get());
}

}  // namespace

Result<int> composeImageWithVips(const std::filesystem::path& source, const std::filesystem::path& output,
                                 const SheetLayout& sheet, const ImageLayoutRequest& request) {
  if (source.empty()) return Err("Invalid path");
  if (!start_vips()) return Err(kContext);
  VipsErrorReset reset_errors;

  ImagePtr header(vips_image_new_from_file(source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return Err(kOpen);
  const std::string loader = loader_of(header.get());
  if (!printable_format(loader, source)) return Err(kOpen);
  // Only loaders that know pages are asked for one: the others refuse the option.
  const int pages = std::max(1, vips_image_get_n_pages(header.get()));
  const bool paged = pages > 1;

  SurfacePtr pdf(cairo_pdf_surface_create(output.c_str(), sheet.width_pt, sheet.height_pt));
  if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS) return Err(kContext);
  ContextPtr cr(cairo_create(pdf.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err(kContext);

  const int dpi = request.raster_dpi > 0 ? request.raster_dpi : 300;
  for (int page = 0; page < pages; ++page) {
    ImagePtr page_header;
    if (paged) {
      page_header.reset(
          vips_image_new_from_file(source.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "page", page, nullptr));
      if (!page_header) return Err(kRender);
    }
    const Frame frame = frame_of(paged ? page_header.get() : header.get(), loader);
    const ImagePlacement place =
        placeImage(frame.width_dip, frame.height_dip, sheet.width_pt, sheet.height_pt, request.may_turn);
    if (!(place.scale > 0)) return Err(kRender);

    std::string jpeg;
    if (loader == "jpegload" && read_whole(source, jpeg) && plain_jpeg(jpeg)) {
      if (auto drawn = draw_jpeg_unchanged(cr.get(), std::move(jpeg), frame, place); !drawn) return Err(drawn.error());
    } else {
      // What the sheet holds of the upright frame at the raster resolution, never more than the
      // frame has.
      const double along_width_pt = place.turned ? place.drawn_height : place.drawn_width;
      const double along_height_pt = place.turned ? place.drawn_width : place.drawn_height;
      const double kx = along_width_pt / 72.0 * dpi / frame.upright_width();
      const double ky = along_height_pt / 72.0 * dpi / frame.upright_height();
      const double k = std::min(1.0, std::max(kx, ky));
      const int box_w = std::max(1, static_cast<int>(std::ceil(frame.upright_width() * k)));
      const int box_h = std::max(1, static_cast<int>(std::ceil(frame.upright_height() * k)));
      auto image = decode_frame(source, page, paged, box_w, box_h);
      if (!image) return Err(image.error());
      cairo_surface_t* s = image->get();
      draw(cr.get(), s, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), 1, frame, place);
    }
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err(kRender);
    cairo_show_page(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return Err(kRender);
  }
  cr.reset();
  cairo_surface_finish(pdf.get());
  if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS) return Err(kContext);
  return pages;
}

}  // namespace quireline::imaging
