// The module's entry point: its composers behind the C table of imaging_module.h.
#include "quireline_ext/platform/linux/imaging/imaging_module.h"

#include <cstring>
#include <exception>
#include <string>

#include "quireline_ext/platform/linux/imaging/composers.h"

namespace {

quireline::SheetLayout sheet_of(const QlImagingSheet* c) {
  quireline::SheetLayout sheet;
  sheet.width_pt = c->width_pt;
  sheet.height_pt = c->height_pt;
  sheet.printable_left_pt = c->printable_left_pt;
  sheet.printable_top_pt = c->printable_top_pt;
  sheet.dpi_x = c->dpi_x;
  sheet.dpi_y = c->dpi_y;
  return sheet;
}

// Turns a Result into the C convention: the value itself on success, otherwise -1 with the text
// cut to fit. With `error_size` 8, "Render error" becomes "Render " plus the NUL. With
// `error_size` 0 nothing is written.
int answer(const quireline::Result<int>& result, char* error, size_t error_size) {
  if (result) return *result;
  if (error_size > 0) {
    const std::string& text = result.error();
    size_t n = std::min(text.size(), error_size - 1);
    std::memcpy(error, text.data(), n);
    error[n] = '\0';
  }
  return -1;
}

// Nothing may be thrown across the C border: an escaping exception becomes the step's failure.
template <class F>
int guarded(F&& compose, const char* failure, char* error, size_t error_size) {
  // `compose` also converts the C strings to paths and copies the sheet, so calling it inside the
  // try covers exceptions from those steps too. `failure` is used only for a thrown exception; an
  // error the composer returns keeps its own text.
  try {
    return answer(compose(), error, error_size);
  } catch (const std::exception&) {
    return answer(quireline::Err(failure), error, error_size);
  }
}

int compose_image(const char* source, const char* output, const QlImagingSheet* sheet, int may_turn, int raster_dpi,
                  char* error, size_t error_size) {
  // Capturing by reference is enough, because guarded calls the lambda before it returns.
  auto compose = [&] {
    return quireline::imaging::composeImageWithVips(source, output, sheet_of(sheet),
                                                    quireline::ImageLayoutRequest{may_turn != 0, raster_dpi});
  };
  return guarded(compose, "Render error", error, error_size);
}

int compose_xps(const char* source, const char* output, const QlImagingSheet* sheet, char* error, size_t error_size) {
  auto compose = [&] { return quireline::imaging::composeXpsWithGxps(source, output, sheet_of(sheet)); };
  return guarded(compose, "Failed to write document", error, error_size);
}

int compose_pdf(const char* source, const char* output, const QlImagingSheet* sheet, char* error, size_t error_size) {
  auto compose = [&] { return quireline::imaging::composePdfWithPoppler(source, output, sheet_of(sheet)); };
  return guarded(compose, "Failed to finish PDF surface", error, error_size);
}

int draw_test_page(const char* output, double width_pt, double height_pt, const char* title,
                   const char* const* lines, int line_count, char* error, size_t error_size) {
  auto draw = [&] {
    quireline::TestPageContent content;
    content.width_pt = width_pt;
    content.height_pt = height_pt;
    content.title = title ? title : "";
    // A null entry becomes an empty line, so the lines after it keep their places. With a count of
    // 0 `lines` is not read.
    for (int i = 0; i < line_count; ++i) content.lines.emplace_back(lines[i] ? lines[i] : "");
    return quireline::imaging::drawTestPageWithCairo(output, content);
  };
  return guarded(draw, "Failed to finish PDF surface", error, error_size);
}

// Filled by position, so the order must follow QlImagingApi. compose_xps and compose_pdf share a
// signature: swapping them would still compile.
const QlImagingApi kApi = {kQlImagingApiVersion, compose_image, compose_xps, compose_pdf, draw_test_page};

}  // namespace

// The name must stay equal to kQlImagingEntry, and C linkage keeps it unmangled for a lookup by
// name. The table is static: callers must not free it.
extern "C" __attribute__((visibility("default"))) const QlImagingApi* lumaquill_imaging_api(void) { return &kApi; }
