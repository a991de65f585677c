// Web pages: rendered from the job's URL by the headless browser, then handed to the spooler.
#include "quireline_ext/platform/helper_programs.h"
#include "quireline_kit/paths/paths.h"

namespace quireline::paths {
namespace {

class WebPagePath final : public DocumentPath {
 public:
  bool printsFromUrl() const override { return true; }

  boost::asio::awaitable<std::optional<JobFailure>> print(PrintWork& work) const override {
    work.reporter().printing();
    PrintBackend* backend = &work.backend();
    auto look = [backend] { return backend->webRendererInstalled(); };
    auto installed = co_await work.on_pool(look);
    if (!installed) co_return JobFailure{"Blocking task failed: " + installed.error()};
    if (!*installed) {
      co_return JobFailure{std::string(headless_browser_name()) + " is not installed (required for web page printing)",
                           FailureKind::WebView2Missing};
    }
    PrinterSnapshot* printer = &work.printer();
    const PrintJob* job = &work.job();
    // The render's errors stand as they are; the spooler's are the PDF path's.
    auto render = [printer, job] { return printer->renderWebPage(job->url, job->options); };
    auto rendered = co_await work.on_pool(render);
    if (auto failure = callFailure(rendered, "")) co_return failure;
    auto submitting = work.submit(**rendered, "PDF printing failed: ");
    co_return co_await std::move(submitting);
  }
};

}  // namespace

const DocumentPath& webPage() { return onlyInstance<WebPagePath>(); }

}  // namespace quireline::paths
