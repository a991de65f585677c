#include "quireline_kit/office_conversion.h"

#include <cstdint>
#include <string>

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/temp_file.h"

namespace quireline {
namespace {

// The converted PDF: a file of its own beside the document, deleted when the job is done with it.
class ConvertedPdf final : public ConvertedOffice {
 public:
  explicit ConvertedPdf(OwnedPath pdf) : pdf_(std::move(pdf)) {}
  const std::filesystem::path& pdf() const override { return pdf_.path(); }

 private:
  OwnedPath pdf_;
};

bool installed(const EnvProbePaths& helpers, OfficeApp app) {
  auto found = detect_office_components(helpers);
  if (app == OfficeApp::Excel) return found.calc;
  if (app == OfficeApp::PowerPoint) return found.impress;
  return found.writer;
}

}  // namespace

const char* officeAppName(OfficeApp app) {
  switch (app) {
    case OfficeApp::Word: return "LibreOffice Writer";
    case OfficeApp::Excel: return "LibreOffice Calc";
    case OfficeApp::PowerPoint: return "LibreOffice Impress";
  }
  return "LibreOffice";
}

namespace {

// Whether a path's name is text the converter can be handed: UTF-8 bytes where paths are bytes,
// UTF-16 without unpaired surrogates where they are UTF-16. Each system uses one of the two.
[[maybe_unused]] bool name_is_text(const std::string& name) { return is_valid_utf8(name); }

[[maybe_unused]] bool name_is_text(const std::wstring& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(name[i]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == name.size()) return false;
      const auto next = static_cast<std::uint32_t>(name[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

bool path_is_text(const std::filesystem::path& path) { return name_is_text(path.native()); }

}  // namespace

Result<std::unique_ptr<ConvertedOffice>> convertOfficeForPrinting(OfficeConverter& converter,
                                                                  const EnvProbePaths& helpers,
                                                                  const std::filesystem::path& document, OfficeApp app) {
  if (!path_is_text(document)) return Err("Input path contains invalid UTF-8");
  if (!installed(helpers, app)) {
    return Err(std::string(officeAppName(app)) + " is not installed. Office printing requires LibreOffice 7.4+.");
  }
  // The PDF's name is taken exclusively, like every temporary file: in a folder other users can
  // write to, a name derived from the document's could be planted or swapped beforehand.
  const std::string stem = document.stem().string() + ".";
  auto made = TempFile::create(document.parent_path(), stem, ".pdf");
  if (!made) return Err("Office to PDF conversion failed: " + made.error());
  auto pdf = made->close_and_release();
  if (!pdf) return Err("Office to PDF conversion failed: " + pdf.error());
  if (!path_is_text(pdf->path())) return Err("Output path contains invalid UTF-8");
  if (auto converted = converter.convert(document, pdf->path()); !converted) {
    return Err("Office to PDF conversion failed: " + converted.error());
  }
  return std::unique_ptr<ConvertedOffice>(std::make_unique<ConvertedPdf>(std::move(*pdf)));
}

}  // namespace quireline
