// XPS documents: laid out on the job's sheet, then handed to the spooler.
#include "quireline_kit/paths/paths.h"

namespace quireline::paths {
namespace {

class XpsPath final : public DocumentPath {
 public:
  boost::asio::awaitable<std::optional<JobFailure>> print(PrintWork& work) const override {
    constexpr std::string_view kFailed = "XPS printing failed: ";
    work.reporter().printing();
    PrinterSnapshot* printer = &work.printer();
    const std::filesystem::path* file = &work.document();
    const std::string* ticket = &work.ticket();
    auto lay_out = [printer, file, ticket] { return printer->composeXps(*file, *ticket); };
    auto printing = composeAndSubmit(work, std::move(lay_out), kFailed);
    co_return co_await std::move(printing);
  }
};

}  // namespace

const DocumentPath& xps() { return onlyInstance<XpsPath>(); }

}  // namespace quireline::paths
