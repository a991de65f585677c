// The notification-area icon on a display (scripts/windows-check.sh runs Wine on Xvfb): the icon
// is added, its clicks reach the events on the icon's own thread, and it goes away with its owner.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "harness/wait.h"
#include "platform/tray_icon.h"

namespace lumaquill::platform {
namespace {

constexpr UINT kCallbackMessage = WM_APP + 1;  // what the icon registered with the shell

TEST(TrayIcon, ShowsTheIconAndPassesItsClicks) {
  std::vector<std::uint8_t> picture(32 * 32 * 4, 0x80);
  std::atomic<int> ups{0}, doubles{0};
  std::atomic<DWORD> event_thread{0};
  TrayIconEvents events;
  events.left_button_up = [&] {
    event_thread = ::GetCurrentThreadId();
    ++ups;
  };
  events.left_double_click = [&] { ++doubles; };
  events.exit_item_text = [] { return std::string("Exit Lumaquill"); };

  auto icon = start_tray_icon(TrayIconLook{"Lumaquill V1", picture, 32, 32}, std::move(events));
  ASSERT_NE(icon, nullptr);
  // The window that receives the icon's messages lives only while the icon is shown.
  HWND window = ::FindWindowW(L"LumaquillTrayWindow", nullptr);
  ASSERT_NE(window, nullptr) << "the icon was not added (no display?)";

  ::PostMessageW(window, kCallbackMessage, 1, WM_LBUTTONUP);
  ASSERT_TRUE(test::wait_until([&] { return ups.load() == 1; }));
  EXPECT_NE(event_thread.load(), ::GetCurrentThreadId()) << "events run on the icon's thread";
  ::PostMessageW(window, kCallbackMessage, 1, WM_LBUTTONDBLCLK);
  ::PostMessageW(window, kCallbackMessage, 1, WM_LBUTTONUP);
  ASSERT_TRUE(test::wait_until([&] { return doubles.load() == 1 && ups.load() == 2; }));

  auto area = icon->embedded_area();
  if (area) {
    EXPECT_GT(area->width, 0);
    EXPECT_GT(area->height, 0);
  }  // Wine may not report where its tray put the icon.

  icon.reset();
  EXPECT_EQ(::FindWindowW(L"LumaquillTrayWindow", nullptr), nullptr) << "the icon's window is gone";
}

TEST(TrayIcon, ABadPictureFallsBackToTheDefaultIcon) {
  auto icon = start_tray_icon(TrayIconLook{"Lumaquill", {}, 32, 32}, TrayIconEvents{});
  ASSERT_NE(icon, nullptr);
  EXPECT_NE(::FindWindowW(L"LumaquillTrayWindow", nullptr), nullptr);
}

}  // namespace
}  // namespace lumaquill::platform
