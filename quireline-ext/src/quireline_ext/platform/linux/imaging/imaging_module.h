// The border between the agent and its imaging module (lumaquill-imaging.so): one C entry point
// that hands out a table of functions. Plain C types only, so the module can be rebuilt or left
// out without the agent noticing anything but a job failure.
#pragma once

#include <stddef.h>

extern "C" {

// A sheet as SheetLayout describes it.
struct QlImagingSheet {
  double width_pt;
  double height_pt;
  double printable_left_pt;
  double printable_top_pt;
  int dpi_x;
  int dpi_y;
};

// Each call returns the page count, or -1 with a NUL-terminated text in `error` (cut to
// `error_size` bytes). The texts are those of image_composer.h and pdf_composer.h.
struct QlImagingApi {
  int version;  // kQlImagingApiVersion of the module's build
  int (*compose_image)(const char* source, const char* output, const QlImagingSheet* sheet, int may_turn,
                       int raster_dpi, char* error, size_t error_size);
  int (*compose_xps)(const char* source, const char* output, const QlImagingSheet* sheet, char* error,
                     size_t error_size);
  // The caller holds the process's PDF rendering slot.
  int (*compose_pdf)(const char* source, const char* output, const QlImagingSheet* sheet, char* error,
                     size_t error_size);
  // The test page of test_page.h: `lines` holds `line_count` NUL-terminated texts.
  int (*draw_test_page)(const char* output, double width_pt, double height_pt, const char* title,
                        const char* const* lines, int line_count, char* error, size_t error_size);
};

// The module's entry point; never fails.
const QlImagingApi* lumaquill_imaging_api(void);
}

inline constexpr int kQlImagingApiVersion = 3;
inline constexpr const char* kQlImagingEntry = "lumaquill_imaging_api";
