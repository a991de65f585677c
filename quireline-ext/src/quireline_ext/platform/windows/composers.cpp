// The document layouts on Windows. A PDF is laid out on the sheet when its pages are played into
// the printer's page (gdi_job.cpp), so composing it only takes a private copy for the job. Image
// and XPS documents print on Windows through Direct2D's print control and the XPS print API,
// which this build does not have yet: their jobs fail with a text that says so.
#include <windows.h>

#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/platform/test_page.h"

namespace quireline {

Result<int> composePdf(const std::filesystem::path& source, const std::filesystem::path& output, const SheetLayout&) {
  // The output exists already (the caller made it, private to the user): copied over, not replaced.
  if (!::CopyFileW(source.c_str(), output.c_str(), FALSE)) return Err("File I/O error");
  return 0;
}

Result<int> composeImage(const std::filesystem::path& source, const std::filesystem::path&, const SheetLayout&,
                         const ImageLayoutRequest&) {
  if (source.empty()) return Err("Invalid path");
  return Err("Direct2D print control is not available (required for image printing)");
}

Result<int> composeXps(const std::filesystem::path&, const std::filesystem::path&, const SheetLayout&) {
  return Err("The XPS print API is not available (required for XPS printing)");
}

Status drawTestPage(const std::filesystem::path&, const TestPageContent&) {
  return Err("Failed to create PDF surface (the test page is not available on Windows yet)");
}

}  // namespace quireline
