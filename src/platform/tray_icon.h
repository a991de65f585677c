// The notification-area icon as the desktop shows it: a picture, a tooltip, clicks and a
// one-item menu. What the clicks mean is decided above this layer (tray.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace lumaquill::platform {

// Everything the icon reports runs on the icon's own thread.
struct TrayIconEvents {
  std::function<void()> left_button_up;      // every release of the left button
  std::function<void()> left_double_click;   // the second press of a double click
  std::function<std::string()> exit_item_text;  // asked once, when the menu is first shown
  std::function<void()> exit_item_chosen;    // the menu's only item was chosen
};

struct TrayIconLook {
  std::string tooltip;
  std::span<const std::uint8_t> rgba;  // straight-alpha RGBA, row by row; must outlive the icon
  int width = 0;
  int height = 0;
};

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// A running icon thread. Destroying it removes the icon and ends the thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Where a tray host has put the icon; nothing while no host has taken it (none runs, or
  // there is no display) or after the thread has ended.
  virtual std::optional<ScreenArea> embedded_area() = 0;
};

// Whether this build has a tray at all.
bool tray_icon_supported();

// Starts the icon on a thread of its own; null when the build has no tray. Without a display
// the thread ends at once; without a tray host the icon waits, unseen, for one to appear.
std::unique_ptr<TrayIcon> start_tray_icon(TrayIconLook look, TrayIconEvents events);

// Why the icon could not be shown although the build has a tray (its module does not load,
// most likely because GTK is missing); nothing before start_tray_icon or when it loaded.
std::optional<std::string> tray_icon_problem();

}  // namespace lumaquill::platform
