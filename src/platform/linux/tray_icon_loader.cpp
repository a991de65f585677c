// Finds and loads the tray module (tray_icon_gtk.cpp, built as lumaquill-tray.so). It is looked
// for next to the agent (the build tree), one folder up (the build tree's test and benchmark
// programs) and in ../lib/lumaquill (an installed agent). Once loaded it stays loaded: GTK does
// not survive being unloaded.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "quireline_ext/platform/program_modules.h"
#include "platform/tray_icon.h"

namespace lumaquill::platform {
namespace {

constexpr const char* kModuleName = "lumaquill-tray.so";
using StartIcon = TrayIcon* (*)(TrayIconLook*, TrayIconEvents*);

std::optional<std::filesystem::path> module_path() { return quireline::find_program_module(kModuleName); }

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::once_flag loaded;
StartIcon start = nullptr;                 // written once under `loaded`
std::optional<std::string> load_problem;  // written once under `loaded`
std::atomic<bool> load_tried{false};       // set once `loaded` has run: `load_problem` is final

StartIcon load_module() {
  std::call_once(loaded, [] {
    struct Tried {
      ~Tried() { load_tried.store(true, std::memory_order_release); }
    } tried;
    auto path = module_path();
    if (!path) return;
    void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      // Most likely GTK is not installed: the agent goes on without an icon.
      load_problem = ::dlerror();
      return;
    }
    start = reinterpret_cast<StartIcon>(::dlsym(module, "lumaquill_tray_icon_start"));
    if (!start) load_problem = path->string() + " has no entry";
  });
  return start;
}

// Stands in for the icon where none can be shown: never embedded.
class NoTrayIcon final : public TrayIcon {
 public:
  std::optional<ScreenArea> embedded_area() override { return std::nullopt; }
};

}  // namespace

bool tray_icon_supported() { return module_path().has_value(); }

std::unique_ptr<TrayIcon> start_tray_icon(TrayIconLook look, TrayIconEvents events) {
  if (!tray_icon_supported()) return nullptr;
  if (!has_display()) return std::make_unique<NoTrayIcon>();  // GTK is never mapped
  StartIcon start = load_module();
  if (!start) return std::make_unique<NoTrayIcon>();
  return std::unique_ptr<TrayIcon>(start(&look, &events));
}

std::optional<std::string> tray_icon_problem() {
  if (!load_tried.load(std::memory_order_acquire)) return std::nullopt;
  return load_problem;
}

}  // namespace lumaquill::platform
