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
    // A document waiting for the slot is not printing yet; the wait holds no pool thread.
    auto waiting = work.office_slot();
    AsyncSemaphore::Permit slot = co_await std::move(waiting);
    work.reporter().printing();
    auto convert = [backend, file, needed] { return backend->convertOffice(*file, needed); };
    auto converted = co_await work.on_pool(convert);
    if (auto failure = callFailure(converted, "")) co_return failure;
    // The converted PDF goes once it has been printed or failed, and then the slot.
    std::unique_ptr<ConvertedOffice> held = std::move(**converted);
    auto printing = printPdfFile(work, held->pdf());
    auto failure = co_await std::move(printing);
    held.reset();
    slot.release();
    co_return failure;
  }
};

}  // namespace

const DocumentPath& office() { return onlyInstance<OfficePath>(); }

}  // namespace quireline::paths
