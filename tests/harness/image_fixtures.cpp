/*
 * Writes test pictures with libvips and small XPS packages with libarchive, both showing a grey
 * page with a black square in its top left corner, a third of the shorter edge long. A picture is
 * built upright, then turned, stacked into pages and given its resolution before it is saved. A
 * package is written entry by entry, from the content types down to the pages, and after a failure
 * no further entry is added.
 */
#include "harness/image_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace lumaquill::test {
namespace {

// The caller owns the returned image and must unref it; null means that a step failed.
VipsImage* marked_picture(int width, int height) {
  VipsImage* background = nullptr;
  if (vips_black(&background, width, height, nullptr) != 0) return nullptr;
  VipsImage* grey = nullptr;
  // The black image is all zeros, so 0 * 1.0 + 200.0 gives an even grey. Without "uchar" the
  // result would be float.
  vips_linear1(background, &grey, 1.0, 200.0, "uchar", TRUE, nullptr);
  g_object_unref(background);
  if (!grey) return nullptr;
  const int side = std::min(width, height) / 3;
  double black[] = {0};
  // Draws into the image in place, while it still has one band and the ink needs one value. For
  // 300 by 200 the side is 66.
  vips_draw_rect(grey, black, 1, 0, 0, side, side, "fill", TRUE, nullptr);
  VipsImage* bands[3] = {grey, grey, grey};
  VipsImage* rgb = nullptr;
  vips_bandjoin(bands, &rgb, 3, nullptr);
  // The joined image keeps its own references to its inputs, so this one can go.
  g_object_unref(grey);
  return rgb;
}

bool add_entry(archive* zip, const std::string& name, const std::string& text) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  // The zip header needs the size up front, and the data written afterwards must match it.
  archive_entry_set_size(entry, static_cast<la_int64_t>(text.size()));
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  bool ok = archive_write_header(zip, entry) == ARCHIVE_OK &&
            archive_write_data(zip, text.data(), text.size()) == static_cast<la_ssize_t>(text.size());
  archive_entry_free(entry);
  return ok;
}

// Gives path data for any rectangle: 10, 20, 8, 8 becomes "M 10,20 L 18,20 18,28 10,28 Z".
std::string square(int x, int y, int w, int h) {
  return "M " + std::to_string(x) + "," + std::to_string(y) + " L " + std::to_string(x + w) + "," + std::to_string(y) +
         " " + std::to_string(x + w) + "," + std::to_string(y + h) + " " + std::to_string(x) + "," +
         std::to_string(y + h) + " Z";
}

}  // namespace

bool write_picture(const std::filesystem::path& path, const PictureSpec& spec) {
  // Runs once, at the first call, and the outcome is kept: after a failed start every later call
  // returns false too.
  static const bool started = VIPS_INIT("lumaquill-test") == 0;
  if (!started) return false;
  VipsImage* image = marked_picture(spec.width, spec.height);
  if (!image) return false;
  // Only orientation 6 moves pixels; other values are merely recorded in the metadata below.
  if (spec.exif_orientation == 6) {
    // Stored a quarter counter-clockwise; orientation 6 tells viewers to turn it clockwise.
    VipsImage* stored = nullptr;
    // A 300 by 200 picture is stored 200 wide and 300 high, with the black corner now at the
    // bottom left.
    vips_rot(image, &stored, VIPS_ANGLE_D270, nullptr);
    g_object_unref(image);
    image = stored;
  }
  if (spec.pages > 1) {
    // Every frame is the same pointer, and the vector owns no references.
    std::vector<VipsImage*> frames(spec.pages, image);
    VipsImage* joined = nullptr;
    vips_arrayjoin(frames.data(), &joined, spec.pages, "across", 1, nullptr);
    g_object_unref(image);
    image = joined;
    // libvips holds a multi-page picture as one tall image and cuts it at this height: three pages
    // of 200 are 600 rows.
    vips_image_set_int(image, "page-height", spec.height);
  }
  VipsImage* out = nullptr;
  // The resolution is in pixels per millimetre, so 300 dpi is about 11.8.
  vips_copy(image, &out, "xres", spec.pixels_per_mm, "yres", spec.pixels_per_mm, nullptr);
  g_object_unref(image);
  vips_image_set_int(out, "orientation", spec.exif_orientation);
  const int failed = vips_image_write_to_file(out, path.c_str(), nullptr);
  g_object_unref(out);
  if (failed) std::fprintf(stderr, "write_picture %s: %s\n", path.c_str(), vips_error_buffer());
  // Messages pile up in one shared buffer, so it is emptied after printing to keep them out of the
  // next report.
  vips_error_clear();
  return failed == 0;
}

bool write_xps(const std::filesystem::path& path, const std::vector<std::pair<int, int>>& page_sizes, int shapes) {
  archive* zip = archive_write_new();
  archive_write_set_format_zip(zip);
  if (archive_write_open_filename(zip, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(zip);
    return false;
  }
  bool ok = add_entry(
      zip, "[Content_Types].xml",
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>)"
      R"(<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>)"
      R"(<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>)"
      R"(</Types>)");
  // Readers follow a chain from here: the relationship names the sequence, the sequence names the
  // document, and the document lists the pages.
  ok = ok && add_entry(zip, "_rels/.rels",
                       R"(<?xml version="1.0" encoding="utf-8"?>)"
                       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                       R"(<Relationship Id="R0" Target="/FixedDocSeq.fdseq" )"
                       R"(Type="http://schemas.microsoft.com/xps/2005/06/fixedrepresentation"/>)"
                       R"(</Relationships>)");
  ok = ok && add_entry(zip, "FixedDocSeq.fdseq",
                       R"(<FixedDocumentSequence xmlns="http://schemas.microsoft.com/xps/2005/06">)"
                       R"(<DocumentReference Source="/Documents/1/FixedDoc.fdoc"/></FixedDocumentSequence>)");
  std::string doc = R"(<FixedDocument xmlns="http://schemas.microsoft.com/xps/2005/06">)";
  // Pages are numbered from 1, and these names must match the entries added in the loop below.
  for (size_t i = 1; i <= page_sizes.size(); ++i)
    doc += R"(<PageContent Source="/Documents/1/Pages/)" + std::to_string(i) + R"(.fpage"/>)";
  ok = ok && add_entry(zip, "Documents/1/FixedDoc.fdoc", doc + "</FixedDocument>");
  for (size_t i = 0; ok && i < page_sizes.size(); ++i) {
    const auto [w, h] = page_sizes[i];
    const int side = std::min(w, h) / 3;
    std::string page = R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" xml:lang="en" Width=")" +
                       std::to_string(w) + R"(" Height=")" + std::to_string(h) + R"(">)" +
                       R"(<Path Fill="#FFC8C8C8" Data=")" + square(0, 0, w, h) + R"("/>)" +
                       R"(<Path Fill="#FF000000" Data=")" + square(0, 0, side, side) + R"("/>)";
    // More work for a renderer, kept inside the grey page and out of the marked corner.
    for (int s = 0; s < shapes; ++s) {
      // The steps of 37 and 53 scatter the shapes. On a 600 by 800 page the side is 200, so x is
      // 200 + (s * 37) % 390: at most 589, and 597 with the shape's width. The floor of 1 keeps
      // the divisor positive on tiny pages.
      const int x = side + (s * 37) % std::max(1, w - side - 10), y = side + (s * 53) % std::max(1, h - side - 10);
      page += R"(<Path Stroke="#FF808080" StrokeThickness="1" Data=")" + square(x, y, 8, 8) + R"("/>)";
    }
    ok = add_entry(zip, "Documents/1/Pages/" + std::to_string(i + 1) + ".fpage", page + "</FixedPage>");
  }
  // Closing writes the zip's directory and can fail itself. It stands before ok so that it runs
  // even after a failed entry.
  ok = archive_write_close(zip) == ARCHIVE_OK && ok;
  archive_write_free(zip);
  return ok;
}

}  // namespace lumaquill::test
