// Office documents: converted to PDF by their application, then printed as a PDF.
#include "quireline_kit/file_type.h"
#include "quireline_kit/office_conversion.h"
#include "quireline_kit/paths/paths.h"

namespace quireline::paths {
namespace {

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
    co_return JobFailure{std::string(officeAppName(needed)) + " is not installed (required for Office document printing)",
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
    // The converted PDF and the conversion slot go once the PDF has been printed or failed.
    std::unique_ptr<ConvertedOffice> held = std::move(**converted);
    auto printing = printPdfFile(work, held->pdf());
    auto failure = co_await std::move(printing);
    held.reset();
    co_return failure;
  }
};

}  // namespace

const DocumentPath& office() { return onlyInstance<OfficePath>(); }

}  // namespace quireline::paths
