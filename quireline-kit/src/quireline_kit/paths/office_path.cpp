// Office documents: converted to PDF by their application, then printed as a PDF.
#include "quireline_kit/file_type.h"
#include "quireline_kit/paths/paths.h"

namespace quireline::paths {
namespace {

const char* office_app_name(OfficeApp app) {
  switch (app) {
    case OfficeApp::Word: return "LibreOffice Writer";
    case OfficeApp::Excel: return "LibreOffice Calc";
    case OfficeApp::PowerPoint: return "LibreOffice Impress";
  }
  return "LibreOffice";
}

FailureKind office_failure_kind(OfficeApp app) {
  switch (app) {
    case OfficeApp::Word: return FailureKind::WordMissing;
    case OfficeApp::Excel: return FailureKind::ExcelMissing;
    case OfficeApp::PowerPoint: return FailureKind::PowerPointMissing;
  }
  return FailureKind::Other;
}

class OfficePath final : public DocumentPath {
 public:
  boost::asio::awaitable<std::optional<JobFailure>> checkPresence(PrintWork& work) const override {
    const OfficeApp needed = *officeAppFor(work.type());
    PrintBackend* backend = &work.backend();
    auto look = [backend, needed] { return backend->officeInstalled(needed); };
    auto installed = co_await work.on_pool(look);
    if (!installed) co_return JobFailure{"Blocking task failed: " + installed.error()};
    if (*installed) co_return std::nullopt;
    co_return JobFailure{std::string(office_app_name(needed)) + " is not installed (required for Office document printing)",
                         office_failure_kind(needed)};
  }

  boost::asio::awaitable<std::optional<JobFailure>> print(PrintWork& work) const override {
    const OfficeApp needed = *officeAppFor(work.type());
    PrintBackend* backend = &work.backend();
    const std::filesystem::path* file = &work.document();
    JobReporter* reporter = &work.reporter();
    // The conversion says when it has started: a document waiting for the conversion slot is
    // not printing yet.
    auto convert = [backend, file, needed, reporter] {
      return backend->convertOffice(*file, needed, [reporter] { reporter->printing(); });
    };
    auto converted = co_await work.on_pool(convert);
    if (auto failure = callFailure(converted, "")) co_return failure;
    work.reporter().printing();  // in case the conversion never said it had started
    // The converted PDF goes when this task is done with it, whatever the outcome.
    OwnedPath pdf = std::move(**converted);
    auto printing = printPdfFile(work, pdf.path());
    co_return co_await std::move(printing);
  }
};

}  // namespace

const DocumentPath& office() { return onlyInstance<OfficePath>(); }

}  // namespace quireline::paths
