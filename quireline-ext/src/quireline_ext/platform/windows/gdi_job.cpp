/*
 * Opens a printer device context, starts a spool document and sends the PDF through it page by
 * page. printPdfWithGdi owns the device context and the spool document, and ends or aborts the
 * latter by the Status that print_document returns. print_document owns the PDFium document and
 * its pages, and hands each page to print_page between StartPage and EndPage. PDFium pulls the
 * file's bytes through DocumentFile callbacks, so that object has to stay open and in place until
 * the document is closed.
 */
#include "quireline_ext/platform/windows/gdi_job.h"

#include <windows.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "quireline_ext/platform/windows/emf_playback.h"
#include "quireline_ext/platform/windows/pdfium_library.h"
#include "quireline_ext/platform/windows/wide_text.h"
#include "quireline_ext/utils/pdf_guard.h"

namespace quireline::windows {
namespace {

long round_half_away(double value) { return std::lround(value); }

// A metafile frame coordinate: saturated to 32 bits, not-a-number as 0.
LONG frame_coordinate(double value) {
  // Both checks come before std::lround, whose result is unspecified for not-a-number or a value
  // that does not fit.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<LONG>::max())) return std::numeric_limits<LONG>::max();
  if (value <= static_cast<double>(std::numeric_limits<LONG>::min())) return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(std::lround(value));
}

// The document's file as PDFium reads it: on demand, block by block.
class DocumentFile {
 public:
  ~DocumentFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  bool open(const std::filesystem::path& path) {
    handle_ = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // Positions reach read_block as unsigned long, 32 bits on Windows, so a file of 4 GiB or more
    // is refused. The destructor closes the handle after a failure here.
    if (!::GetFileSizeEx(handle_, &size) || size.QuadPart < 0 || size.QuadPart >= (1LL << 32)) return false;
    access_.file_length = static_cast<unsigned long>(size.QuadPart);
    access_.get_block = &DocumentFile::read_block;
    // PDFium hands this pointer back to read_block, so the object must not be copied or moved once
    // opened.
    access_.param = this;
    return true;
  }
  PdfiumFileAccess* access() { return &access_; }

 private:
  static int read_block(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
    auto* self = static_cast<DocumentFile*>(param);
    OVERLAPPED at{};
    at.Offset = position;
    unsigned long done = 0;
    while (done < size) {
      // The OVERLAPPED carries the position of each read, so no seek is needed. OffsetHigh stays
      // zero because open() limits the size.
      at.Offset = position + done;
      DWORD read = 0;
      // A read of zero bytes counts as failure; otherwise a request past the end of the file would
      // loop forever.
      if (!::ReadFile(self->handle_, buffer + done, size - done, &read, &at) || read == 0) return 0;
      done += read;
    }
    return 1;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  PdfiumFileAccess access_{};
};

std::string numbered(const char* what, int page, int rc) {
  return std::string(what) + " failed for page " + std::to_string(page) + " (returned " + std::to_string(rc) + ")";
}

// The page rendered into a metafile and played onto the printer's page.
Status print_page(const PdfiumLibrary& pdfium, HDC printer, void* page, int index) {
  const std::string emf_failed = "Failed to create EMF for page " + std::to_string(index);
  const double width_pt = page != nullptr ? pdfium.get_page_width(page) : 0;
  const double height_pt = page != nullptr ? pdfium.get_page_height(page) : 0;
  // Written as negated comparisons so that not-a-number sizes fail too, as does a page that did
  // not load, whose size is taken as 0.
  if (!(width_pt > 0) || !(height_pt > 0)) return Err(emf_failed);
  const int dpi_x = ::GetDeviceCaps(printer, LOGPIXELSX);
  const int dpi_y = ::GetDeviceCaps(printer, LOGPIXELSY);
  const long render_width = round_half_away(dpi_x * width_pt / 72.0);
  const long render_height = round_half_away(dpi_y * height_pt / 72.0);
  if (render_width <= 0 || render_height <= 0) return Err(emf_failed);

  // The frame is in hundredths of a millimetre, the unit CreateEnhMetaFileW expects: 612 x 792 pt
  // gives 21590 x 27940.
  RECT frame{0, 0, frame_coordinate(width_pt * 2540.0 / 72.0), frame_coordinate(height_pt * 2540.0 / 72.0)};
  HDC recorder = ::CreateEnhMetaFileW(printer, nullptr, &frame, nullptr);
  if (recorder == nullptr) return Err(emf_failed);
  ::SetGraphicsMode(recorder, GM_ADVANCED);
  pdfium.render_page(recorder, page, 0, 0, static_cast<int>(render_width), static_cast<int>(render_height), 0,
                     kPdfiumPrinting);
  HENHMETAFILE metafile = ::CloseEnhMetaFile(recorder);
  if (metafile == nullptr) return Err(emf_failed);

  const int physical_width = ::GetDeviceCaps(printer, PHYSICALWIDTH);
  const int physical_height = ::GetDeviceCaps(printer, PHYSICALHEIGHT);
  // The smaller ratio keeps the whole page on the sheet. A page rendered at 5100 x 6600 for a 4960
  // x 7016 sheet scales by about 0.9725 and is drawn at 4960 x 6419.
  const double scale = std::min(static_cast<double>(physical_width) / render_width,
                                static_cast<double>(physical_height) / render_height);
  const long drawn_width = round_half_away(render_width * scale);
  const long drawn_height = round_half_away(render_height * scale);
  RECT target;
  // Device coordinates start at the corner of the printable area, not of the sheet, so the offset
  // is subtracted after centring. With 4960 of 4960 used and an offset of 100, left is -100.
  target.left = (physical_width - drawn_width) / 2 - ::GetDeviceCaps(printer, PHYSICALOFFSETX);
  target.top = (physical_height - drawn_height) / 2 - ::GetDeviceCaps(printer, PHYSICALOFFSETY);
  target.right = target.left + drawn_width;
  target.bottom = target.top + drawn_height;

  const bool played = playPageMetafile(printer, metafile, target);
  ::DeleteEnhMetaFile(metafile);
  if (!played) return Err("Failed to playback EMF for page " + std::to_string(index));
  return {};
}

// The document, from StartDocW to EndDoc, with PDFium held. Fails with the first error.
Status print_document(const PdfiumLibrary& pdfium, HDC printer, const std::filesystem::path& pdf) {
  // Declared first, so it is released last, after the file is closed and on every return path.
  PdfRenderingSlot slot;
  static std::once_flag initialised;
  std::call_once(initialised, [&pdfium] { pdfium.init_library(); });

  DocumentFile file;
  if (!file.open(pdf)) return Err("File I/O error");
  void* document = pdfium.load_custom_document(file.access(), nullptr);
  if (document == nullptr) {
    return Err("PDFium failed to load the document (error " + std::to_string(pdfium.get_last_error()) + ")");
  }
  Status outcome;
  // A negative count is treated as no pages; the loop is then skipped and the outcome stays
  // successful.
  const int pages = std::max(0, pdfium.get_page_count(document));
  for (int i = 0; i < pages && outcome.ok(); ++i) {
    void* page = pdfium.load_page(document, i);
    // A page that failed to load still gets its StartPage; print_page then reports it as an EMF
    // failure. After an error EndPage is not called, and the caller aborts the whole document.
    if (int rc = ::StartPage(printer); rc <= 0) {
      outcome = Err(numbered("StartPage", i, rc));
    } else if (auto printed = print_page(pdfium, printer, page, i); !printed) {
      outcome = printed;
    } else if (int end = ::EndPage(printer); end <= 0) {
      outcome = Err(numbered("EndPage", i, end));
    }
    // Reached on success and failure alike, so each loaded page is closed before the next one
    // loads and before the document closes.
    if (page != nullptr) pdfium.close_page(page);
  }
  pdfium.close_document(document);
  return outcome;
}

}  // namespace

Status printPdfWithGdi(const std::string& printer_name, const std::vector<std::uint8_t>& devmode,
                       const std::filesystem::path& pdf, const std::string& document_name) {
  const LoadedPdfium& pdfium = loaded_pdfium();
  if (pdfium.library == nullptr) return Err(pdfium_missing_text(pdfium.failure));

  const std::wstring device = to_wide(printer_name);
  // An empty devmode passes null, which selects the printer's default settings. Otherwise the
  // bytes must hold a complete DEVMODEW, including any driver data its header declares, as nothing
  // checks them here.
  HDC printer = ::CreateDCW(L"WINSPOOL", device.c_str(), nullptr,
                            devmode.empty() ? nullptr : reinterpret_cast<const DEVMODEW*>(devmode.data()));
  if (printer == nullptr) return Err("Failed to open printer");
  ::SetGraphicsMode(printer, GM_ADVANCED);
  ::SetStretchBltMode(printer, HALFTONE);
  ::SetBrushOrgEx(printer, 0, 0, nullptr);

  const std::wstring name = to_wide(document_name);
  DOCINFOW info{};
  info.cbSize = sizeof info;
  info.lpszDocName = name.c_str();
  if (int rc = ::StartDocW(printer, &info); rc <= 0) {
    ::DeleteDC(printer);
    return Err("StartDocW failed (returned " + std::to_string(rc) + ")");
  }
  Status printed = print_document(*pdfium.library, printer, pdf);
  if (printed.ok()) {
    // A failing EndDoc turns an otherwise successful job into an error.
    if (int rc = ::EndDoc(printer); rc <= 0) printed = Err("EndDoc failed (returned " + std::to_string(rc) + ")");
  } else {
    ::AbortDoc(printer);
  }
  ::DeleteDC(printer);
  return printed;
}

}  // namespace quireline::windows
