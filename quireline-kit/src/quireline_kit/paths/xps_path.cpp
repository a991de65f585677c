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
    auto composed = co_await work.on_pool(lay_out);
    if (auto failure = callFailure(composed, kFailed)) co_return failure;
    auto submitting = work.submit(**composed, kFailed);
    co_return co_await std::move(submitting);
  }
};

}  // namespace

const DocumentPath& xps() {
  static const XpsPath path;
  return path;
}

}  // namespace quireline::paths
