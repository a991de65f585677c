// PDF documents: laid out on the job's sheet, then handed to the spooler.
#include "quireline_kit/paths/paths.h"

namespace quireline::paths {
namespace {

class PdfPath final : public DocumentPath {
 public:
  boost::asio::awaitable<std::optional<JobFailure>> print(PrintWork& work) const override {
    // Reported here, not in printPdfFile, because the Office path reports Printing before
    // converting and then calls printPdfFile itself.
    work.reporter().printing();
    auto printing = printPdfFile(work, work.document());
    co_return co_await std::move(printing);
  }
};

}  // namespace

const DocumentPath& pdf() { return onlyInstance<PdfPath>(); }

// `pdf` is held by reference across suspension, so the caller must keep the path and its file
// alive until the await finishes.
boost::asio::awaitable<std::optional<JobFailure>> printPdfFile(PrintWork& work, const std::filesystem::path& pdf) {
  constexpr std::string_view kFailed = "PDF printing failed: ";
  PrinterSnapshot* printer = &work.printer();
  const std::filesystem::path* file = &pdf;
  const std::string* ticket = &work.ticket();
  auto lay_out = [printer, file, ticket] { return printer->composePdf(*file, *ticket); };
  // Named before the await because GCC 12 destroys a temporary of a co_await expression twice.
  auto printing = composeAndSubmit(work, std::move(lay_out), kFailed);
  co_return co_await std::move(printing);
}

}  // namespace quireline::paths
