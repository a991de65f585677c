// Images: laid out on the job's sheet (turned to fit it when the job names no orientation),
// then handed to the spooler.
#include "quireline_kit/paths/paths.h"

namespace quireline::paths {
namespace {

class ImagePath final : public DocumentPath {
 public:
  boost::asio::awaitable<std::optional<JobFailure>> print(PrintWork& work) const override {
    constexpr std::string_view kFailed = "Image printing failed: ";
    work.reporter().printing();
    PrinterSnapshot* printer = &work.printer();
    const std::filesystem::path* file = &work.document();
    const std::string* ticket = &work.ticket();
    const bool orientation_not_given = !work.job().options.orientation.has_value();
    auto lay_out = [printer, file, ticket, orientation_not_given] {
      return printer->composeImage(*file, *ticket, orientation_not_given);
    };
    auto printing = composeAndSubmit(work, std::move(lay_out), kFailed);
    co_return co_await std::move(printing);
  }
};

}  // namespace

const DocumentPath& image() { return onlyInstance<ImagePath>(); }

}  // namespace quireline::paths
