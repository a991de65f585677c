// The helper programs of Office documents and web pages on Windows: the Office applications
// (through COM automation) and the WebView2 runtime. This build drives neither yet, so the
// environment check reports them missing and their jobs fail as for a missing application.
#include "quireline_ext/platform/helper_programs.h"
#include "quireline_ext/platform/office_converter.h"
#include "quireline_ext/platform/web_renderer.h"

namespace quireline {
namespace {

class UnavailableOfficeConverter final : public OfficeConverter {
 public:
  Status convert(const std::filesystem::path&, const std::filesystem::path&) override {
    return Err("Failed to start LibreOffice: Office conversion is not available on Windows yet");
  }
  std::optional<int> warmProcessGroup() const override { return std::nullopt; }
  void stop() override {}
};

class UnavailableWebRenderer final : public WebPageRenderer {
 public:
  Status render(const WebRenderRequest&) override {
    return Err("WebView2 is not installed. HTML printing requires WebView2.");
  }
  void close() override {}
  std::optional<int> browserProcess() const override { return std::nullopt; }
};

}  // namespace

OfficePresence detect_office_components(const EnvProbePaths&) { return {}; }

std::string_view headless_browser_name() { return "WebView2"; }

bool detect_headless_browser(const EnvProbePaths&) { return false; }

std::optional<std::filesystem::path> find_headless_browser(const EnvProbePaths&) { return std::nullopt; }

std::shared_ptr<OfficeConverter> OfficeConverter::create(OfficeConverterSettings) {
  return std::make_shared<UnavailableOfficeConverter>();
}

std::shared_ptr<WebPageRenderer> WebPageRenderer::create(WebRendererSettings) {
  return std::make_shared<UnavailableWebRenderer>();
}

}  // namespace quireline
