// Loads the imaging module (imaging/, built as lumaquill-imaging.so) on the first image, XPS or
// PDF job. It is looked for next to the program (the agent in the build tree), one folder up (the
// build tree's test and benchmark programs in tests/ and bench/) and in ../lib/lumaquill (an
// installed agent). Once loaded it stays loaded: libvips and GLib's type
// system do not survive being unloaded.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quireline_ext/platform/program_modules.h"
#include "quireline_ext/platform/image_composer.h"
#include "quireline_ext/platform/linux/imaging/imaging_module.h"
#include "quireline_ext/platform/pdf_composer.h"
#include "quireline_ext/platform/test_page.h"
#include "quireline_ext/utils/pdf_guard.h"

namespace quireline {
namespace {

constexpr const char* kModuleName = "lumaquill-imaging.so";

std::optional<std::filesystem::path> module_path() { return find_program_module(kModuleName); }

struct LoadedModule {
  const QlImagingApi* api = nullptr;
  std::string failure;  // why there is no api
};

const LoadedModule& loaded_module() {
  static const LoadedModule module = [] {
    LoadedModule m;
    auto path = module_path();
    if (!path) {
      m.failure = std::string(kModuleName) + " not found";
      return m;
    }
    void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      m.failure = why ? why : kModuleName;
      return m;
    }
    auto entry = reinterpret_cast<const QlImagingApi* (*)()>(::dlsym(handle, kQlImagingEntry));
    const QlImagingApi* api = entry ? entry() : nullptr;
    if (!api || api->version != kQlImagingApiVersion) {
      m.failure = path->string() + " is not this build's imaging module";
      return m;
    }
    m.api = api;
    return m;
  }();
  return module;
}

QlImagingSheet c_sheet(const SheetLayout& sheet) {
  return {sheet.width_pt, sheet.height_pt, sheet.printable_left_pt, sheet.printable_top_pt, sheet.dpi_x, sheet.dpi_y};
}

}  // namespace

Result<int> composeImage(const std::filesystem::path& source, const std::filesystem::path& output,
                         const SheetLayout& sheet, const ImageLayoutRequest& request) {
  if (source.empty()) return Err("Invalid path");
  const LoadedModule& module = loaded_module();
  if (!module.api) return Err("Cairo print context error (" + module.failure + ")");
  const QlImagingSheet c = c_sheet(sheet);
  char error[512] = {};
  int pages = module.api->compose_image(source.c_str(), output.c_str(), &c, request.may_turn ? 1 : 0,
                                        request.raster_dpi, error, sizeof error);
  if (pages < 0) return Err(error);
  return pages;
}

Result<int> composeXps(const std::filesystem::path& source, const std::filesystem::path& output,
                       const SheetLayout& sheet) {
  const LoadedModule& module = loaded_module();
  if (!module.api) return Err("Failed to create object factory (" + module.failure + ")");
  const QlImagingSheet c = c_sheet(sheet);
  char error[512] = {};
  int pages = module.api->compose_xps(source.c_str(), output.c_str(), &c, error, sizeof error);
  if (pages < 0) return Err(error);
  return pages;
}

Result<int> composePdf(const std::filesystem::path& source, const std::filesystem::path& output,
                       const SheetLayout& sheet) {
  // Taken before the module loads, so a second job waits here and not inside the loader.
  PdfRenderingSlot slot;
  const LoadedModule& module = loaded_module();
  if (!module.api) return Err("Failed to create PDF surface (" + module.failure + ")");
  const QlImagingSheet c = c_sheet(sheet);
  char error[512] = {};
  int pages = module.api->compose_pdf(source.c_str(), output.c_str(), &c, error, sizeof error);
  if (pages < 0) return Err(error);
  return pages;
}

Status drawTestPage(const std::filesystem::path& output, const TestPageContent& content) {
  const LoadedModule& module = loaded_module();
  if (!module.api) return Err("Failed to create PDF surface (" + module.failure + ")");
  std::vector<const char*> lines;
  for (const auto& line : content.lines) lines.push_back(line.c_str());
  char error[512] = {};
  int pages = module.api->draw_test_page(output.c_str(), content.width_pt, content.height_pt, content.title.c_str(),
                                         lines.data(), static_cast<int>(lines.size()), error, sizeof error);
  if (pages < 0) return Err(error);
  return {};
}

}  // namespace quireline
