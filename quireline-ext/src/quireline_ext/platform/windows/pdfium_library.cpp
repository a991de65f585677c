/*
 * Loads pdfium.dll and gathers the entry points PDF printing needs into one function table. The
 * DLL is located near the executable, loaded, and each export is bound by name; any step that
 * fails leaves a text in place of the table. The outcome is computed on the first request and
 * shared by later callers, who must test the library pointer before using it. FPDF_InitLibrary is
 * only bound here, not called.
 */
#include "quireline_ext/platform/windows/pdfium_library.h"

#include "quireline_ext/platform/program_modules.h"
#include "quireline_ext/platform/windows/wide_text.h"

namespace quireline::windows {
namespace {

constexpr const char* kLibraryName = "pdfium.dll";

template <typename Function>
bool bind(HMODULE module, const char* name, Function& out, std::string& failure) {
  FARPROC found = ::GetProcAddress(module, name);
  if (found == nullptr) {
    failure = std::string(kLibraryName) + " lacks " + name;
    return false;
  }
  // Nothing checks the signature: the field types in PdfiumLibrary must match the DLL's exports
  // exactly.
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(found));
  return true;
}

LoadedPdfium load() {
  LoadedPdfium loaded;
  auto path = find_program_module(kLibraryName);
  if (!path) {
    loaded.failure = std::string(kLibraryName) + " not found beside the program";
    return loaded;
  }
  // Its own folder first for what it loads in turn; never the current folder.
  HMODULE module = ::LoadLibraryExW(path->c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    loaded.failure = std::string(kLibraryName) + ": " + last_error_message();
    return loaded;
  }
  // Static, because the pointer handed out must outlive this call.
  static PdfiumLibrary library;
  std::string& failure = loaded.failure;
  // The chain stops at the first missing export, so failure names that one and the library pointer
  // stays null even if earlier fields were filled.
  if (bind(module, "FPDF_InitLibrary", library.init_library, failure) &&
      bind(module, "FPDF_LoadCustomDocument", library.load_custom_document, failure) &&
      bind(module, "FPDF_GetLastError", library.get_last_error, failure) &&
      bind(module, "FPDF_GetPageCount", library.get_page_count, failure) &&
      bind(module, "FPDF_LoadPage", library.load_page, failure) &&
      bind(module, "FPDF_GetPageWidth", library.get_page_width, failure) &&
      bind(module, "FPDF_GetPageHeight", library.get_page_height, failure) &&
      bind(module, "FPDF_RenderPage", library.render_page, failure) &&
      bind(module, "FPDF_ClosePage", library.close_page, failure) &&
      bind(module, "FPDF_CloseDocument", library.close_document, failure)) {
    loaded.library = &library;
  }
  return loaded;
}

}  // namespace

// A failure is kept as well: a DLL added later is not noticed until the process restarts.
const LoadedPdfium& loaded_pdfium() {
  static const LoadedPdfium loaded = load();
  return loaded;
}

std::string pdfium_missing_text(const std::string& why) {
  return "PDFium is not installed (required for PDF printing: " + why + ")";
}

}  // namespace quireline::windows
