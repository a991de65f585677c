// A stand-in for pdfium.dll, built only for the tests: it exports the few functions of PDFium's
// C interface that the agent calls, reads just enough of a PDF to know its pages (the largest
// /Count, the first /MediaBox, "/Encrypt" for a document that needs a password) and draws each
// page as a frame with its number, so that the GDI print flow can run end to end under Wine.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct FileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};

struct Document {
  int pages = 0;
  double width = 612;
  double height = 792;
};

struct Page {
  const Document* document;
  int index;
};

constexpr unsigned long kErrorFile = 2;
constexpr unsigned long kErrorFormat = 3;
constexpr unsigned long kErrorPassword = 4;

thread_local unsigned long last_error = 0;

// The numbers after `key` in `text`, e.g. "/MediaBox [0 0 595 842]" gives 0 0 595 842.
std::vector<double> numbers_after(const std::string& text, std::size_t at) {
  std::vector<double> numbers;
  const char* p = text.c_str() + at;
  while (*p == ' ' || *p == '[') ++p;
  for (;;) {
    char* end = nullptr;
    double value = std::strtod(p, &end);
    if (end == p) break;
    numbers.push_back(value);
    p = end;
    while (*p == ' ') ++p;
  }
  return numbers;
}

}  // namespace

extern "C" {

__declspec(dllexport) void FPDF_InitLibrary() {}

__declspec(dllexport) void* FPDF_LoadCustomDocument(FileAccess* access, const char*) {
  std::string bytes(access->file_length, '\0');
  if (access->file_length > 0 &&
      !access->get_block(access->param, 0, reinterpret_cast<unsigned char*>(bytes.data()), access->file_length)) {
    last_error = kErrorFile;
    return nullptr;
  }
  if (bytes.rfind("%PDF-", 0) != 0) {
    last_error = kErrorFormat;
    return nullptr;
  }
  if (bytes.find("/Encrypt") != std::string::npos) {
    last_error = kErrorPassword;
    return nullptr;
  }
  auto* document = new Document;
  for (std::size_t at = bytes.find("/Count"); at != std::string::npos; at = bytes.find("/Count", at + 1)) {
    auto count = numbers_after(bytes, at + 6);
    if (!count.empty()) document->pages = std::max(document->pages, static_cast<int>(count[0]));
  }
  if (auto at = bytes.find("/MediaBox"); at != std::string::npos) {
    auto box = numbers_after(bytes, at + 9);
    if (box.size() == 4) {
      document->width = box[2] - box[0];
      document->height = box[3] - box[1];
    }
  }
  last_error = 0;
  return document;
}

__declspec(dllexport) unsigned long FPDF_GetLastError() { return last_error; }

__declspec(dllexport) int FPDF_GetPageCount(void* document) { return static_cast<Document*>(document)->pages; }

__declspec(dllexport) void* FPDF_LoadPage(void* document, int index) {
  auto* doc = static_cast<Document*>(document);
  if (index < 0 || index >= doc->pages) return nullptr;
  return new Page{doc, index};
}

__declspec(dllexport) double FPDF_GetPageWidth(void* page) { return static_cast<Page*>(page)->document->width; }

__declspec(dllexport) double FPDF_GetPageHeight(void* page) { return static_cast<Page*>(page)->document->height; }

// A frame around the page and "Lumaquill page N" near its top-left corner.
__declspec(dllexport) void FPDF_RenderPage(HDC dc, void* page, int start_x, int start_y, int size_x, int size_y, int,
                                          int) {
  auto* p = static_cast<Page*>(page);
  const int inset = std::max(1, size_x / 20);
  ::Rectangle(dc, start_x + inset, start_y + inset, start_x + size_x - inset, start_y + size_y - inset);
  std::wstring text = L"Lumaquill page " + std::to_wstring(p->index + 1);
  ::TextOutW(dc, start_x + 2 * inset, start_y + 2 * inset, text.c_str(), static_cast<int>(text.size()));
}

__declspec(dllexport) void FPDF_ClosePage(void* page) { delete static_cast<Page*>(page); }

__declspec(dllexport) void FPDF_CloseDocument(void* document) { delete static_cast<Document*>(document); }

}  // extern "C"
