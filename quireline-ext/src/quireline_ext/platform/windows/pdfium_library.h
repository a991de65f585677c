// PDFium, the outside library pdfium.dll beside the program, loaded on the first PDF job through
// its published C interface. Only the calls the PDF print path makes are bound.
#pragma once

#include <windows.h>

#include <string>

namespace quireline::windows {

// FPDF_FILEACCESS of PDFium's public header: the file's length and a block reader.
struct PdfiumFileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

inline constexpr int kPdfiumPrinting = 0x800;       // FPDF_PRINTING

struct PdfiumLibrary {
  void (*init_library)();
  void* (*load_custom_document)(PdfiumFileAccess* access, const char* password);
  unsigned long (*get_last_error)();
  int (*get_page_count)(void* document);
  void* (*load_page)(void* document, int index);
  double (*get_page_width)(void* page);
  double (*get_page_height)(void* page);
  void (*render_page)(HDC dc, void* page, int start_x, int start_y, int size_x, int size_y, int rotate, int flags);
  void (*close_page)(void* page);
  void (*close_document)(void* document);
};

// The library's functions, or why there are none: "pdfium.dll not found beside the program", or
// the system's message when it does not load, or the first missing export. Loaded once and
// kept for the process.
struct LoadedPdfium {
  const PdfiumLibrary* library = nullptr;
  std::string failure;
};
const LoadedPdfium& loaded_pdfium();

// The job's text when PDFium cannot be used; `why` is LoadedPdfium::failure.
std::string pdfium_missing_text(const std::string& why);

}  // namespace quireline::windows
