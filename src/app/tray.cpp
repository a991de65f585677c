/*
 * Connects the platform's tray icon to the two actions start-up supplies. The callbacks go through
 * one shared TrayClicks, so the double-click mark set by one is seen by the next button release,
 * and the exit text stays the same once chosen.
 */
#include "app/tray.h"

#include "app/diagnostics.h"
#include "app/locale_territory.h"

namespace lumaquill {

std::string tray_tooltip() { return std::string("Lumaquill V") + LUMAQUILL_VERSION; }

std::string exit_item_text_for(const std::string& territory) {
  return territory == "CN" ? "退出 Lumaquill" : "Exit Lumaquill";
}

std::string TrayClicks::exit_item_text() {
  std::call_once(text_decided_, [this] { exit_text_ = exit_item_text_for(locale_territory()); });
  return exit_text_;
}

std::unique_ptr<platform::TrayIcon> start_tray(TrayActions actions) {
  if (!platform::tray_icon_supported()) return nullptr;
  // Shared with the icon's callbacks, which live as long as the icon.
  auto clicks = std::make_shared<TrayClicks>(std::move(actions));
  platform::TrayIconEvents events{
      [clicks] { clicks->left_button_up(); },
      [clicks] { clicks->left_double_click(); },
      [clicks] { return clicks->exit_item_text(); },
      [clicks] { clicks->exit_item_chosen(); },
  };
  auto picture = tray_picture();
  auto icon = platform::start_tray_icon({tray_tooltip(), picture, kTrayPictureSize, kTrayPictureSize}, std::move(events));
  // A problem is only logged; the pointer goes back to the caller unchanged.
  if (auto problem = platform::tray_icon_problem()) note(Priority::kWarning, "no tray icon: " + *problem);
  return icon;
}

}  // namespace lumaquill
