// The tray icon: a left click opens the management page (a double click opens it once), a right
// click shows one item that ends the agent. It runs on its own thread and reaches the rest of
// the agent only through the two actions it is given; start-up builds them over the write-once
// session and bus cells of app_state.h, so a click before the session exists does nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/tray_icon.h"

namespace lumaquill {

// "Lumaquill V0.5.4.201": the product name, a space and the version.
std::string tray_tooltip();

// "退出 Lumaquill" for the territory CN, "Exit Lumaquill" elsewhere.
std::string exit_item_text_for(const std::string& territory);

struct TrayActions {
  std::function<void()> open_page;  // opens the page with the current token, if there is a session
  std::function<void()> exit;       // publishes the shutdown, waits a second, ends the process
};

// What the clicks mean, apart from the desktop code. Called on the tray thread only.
class TrayClicks {
 public:
  explicit TrayClicks(TrayActions actions) : actions_(std::move(actions)) {}

  // A double click ends with a release after the double-click press: that one is swallowed, so
  // the page opens once, on the first release.
  void left_button_up() {
    if (double_click_.exchange(false)) return;
    if (actions_.open_page) actions_.open_page();
  }
  void left_double_click() { double_click_.store(true); }
  // Decided on the first right click from the locale of that moment, then kept.
  std::string exit_item_text();
  void exit_item_chosen() {
    if (actions_.exit) actions_.exit();
  }

 private:
  const TrayActions actions_;
  std::atomic<bool> double_click_{false};
  std::once_flag text_decided_;
  std::string exit_text_;  // written once under text_decided_
};

// The built-in 32 x 32 picture, straight-alpha RGBA.
std::span<const std::uint8_t> tray_picture();
inline constexpr int kTrayPictureSize = 32;

// Starts the icon's thread with `actions`; null when the build has no tray. Without a display
// or a tray host the agent simply goes on without a visible icon.
std::unique_ptr<platform::TrayIcon> start_tray(TrayActions actions);

}  // namespace lumaquill
