// The tray: its click rules alone, and the real icon in a tray host on a private X server.
#include "app/tray.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/locale_territory.h"
#include "harness/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Counts {
  int pages = 0;
  int exits = 0;
};

TEST(TrayClicks, DoubleClickOpensThePageOnce) {
  Counts counts;
  lumaquill::TrayClicks clicks({[&] { ++counts.pages; }, [&] { ++counts.exits; }});
  clicks.left_button_up();
  EXPECT_EQ(counts.pages, 1);
  // The order a desktop reports a double click in: release, double-click press, release.
  clicks.left_button_up();
  clicks.left_double_click();
  clicks.left_button_up();
  EXPECT_EQ(counts.pages, 2);
  clicks.left_button_up();  // a later single click opens again
  EXPECT_EQ(counts.pages, 3);
  clicks.exit_item_chosen();
  EXPECT_EQ(counts.exits, 1);
}

TEST(TrayClicks, MissingActionsAreSkipped) {
  lumaquill::TrayClicks clicks({});
  clicks.left_button_up();
  clicks.exit_item_chosen();
}

TEST(TrayTexts, TooltipAndExitItem) {
  EXPECT_EQ(lumaquill::tray_tooltip(), "Lumaquill V0.5.4.201");
  EXPECT_EQ(lumaquill::exit_item_text_for("CN"), "退出 Lumaquill");
  for (const char* other : {"", "TW", "US", "HK", "cn"}) {
    EXPECT_EQ(lumaquill::exit_item_text_for(other), "Exit Lumaquill") << other;
  }
}

TEST(TrayTexts, TerritoryOfLocaleNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh_CN.UTF-8", "CN"}, {"zh_CN", "CN"},         {"zh_cn.utf8", "CN"},  {"en_US.UTF-8@euro", "US"},
      {"zh_TW.UTF-8", "TW"}, {"C", ""},               {"POSIX", ""},         {"en", ""},
      {"C.UTF-8", ""},       {"sr_RS@latin", "RS"},
  };
  for (auto [name, territory] : cases) EXPECT_EQ(lumaquill::territory_of(name), territory) << name;
}

TEST(TrayTexts, ExitItemFollowsTheLocaleOfTheFirstRightClick) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(lumaquill::locale_territory(), "CN");
  ::setenv("LC_MESSAGES", "en_GB.UTF-8", 1);
  EXPECT_EQ(lumaquill::locale_territory(), "GB");
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_EQ(lumaquill::locale_territory(), "CN");

  lumaquill::TrayClicks clicks({});
  EXPECT_EQ(clicks.exit_item_text(), "退出 Lumaquill");
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(clicks.exit_item_text(), "退出 Lumaquill") << "decided once and kept";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  EXPECT_EQ(lumaquill::TrayClicks({}).exit_item_text(), "Exit Lumaquill");
}

TEST(TrayPicture, IsAnOpaqueTileWithTransparentCorners) {
  auto pixels = lumaquill::tray_picture();
  ASSERT_EQ(pixels.size(), 32u * 32u * 4u);
  auto alpha = [&](int x, int y) { return pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 0), 255);
}

TEST(TrayWithoutDisplay, AgentGoesOnWithoutAnIcon) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto icon = lumaquill::start_tray({});
  if (!lumaquill::platform::tray_icon_supported()) {
    EXPECT_EQ(icon, nullptr);
    return;
  }
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->embedded_area());
  icon.reset();
}

// Runs a command with the private display; its exit status.
int run(const std::string& command) { return std::system(command.c_str()); }

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool on_path(const char* program) {
  return run(std::string("command -v ") + program + " >/dev/null 2>&1") == 0;
}

// A private X server (Xvfb) with an XEmbed tray host (trayer) on it, for one test.
class TrayOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lumaquill::platform::tray_icon_supported()) GTEST_SKIP() << "this build has no tray (GTK 3 missing)";
    for (const char* program : {"Xvfb", "trayer", "xdotool", "xwininfo", "xprop"}) {
      if (!on_path(program)) GTEST_SKIP() << program << " is not installed; the desktop tray test needs it";
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "320x200x24", "-nolisten",
                   "tcp"});
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(pipe_fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    trayer_ = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
                     "--heighttype", "pixel", "--height", "32", "--transparent", "false", "--tint", "0x303030",
                     "--SetDockType", "false"});
  }

  void TearDown() override {
    for (pid_t pid : {trayer_, xvfb_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Waits until the tray host has embedded the icon; where it is.
  std::optional<lumaquill::platform::ScreenArea> wait_embedded(lumaquill::platform::TrayIcon& icon) {
    std::optional<lumaquill::platform::ScreenArea> placed;
    lumaquill::test::wait_until([&] {
      // Taken by the host first, placed on the screen a moment later (until then at -1,-1).
      auto area = icon.embedded_area();
      if (area && area->width > 0 && area->height > 0 && area->x >= 0 && area->y >= 0) placed = area;
      return placed.has_value();
    });
    return placed;
  }

  // True while a pop-up menu shows on the private display: a top-level window of the menu type
  // that is mapped.
  static bool menu_shown() {
    return run("for w in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do "
               "xprop -id $w _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && "
               "xwininfo -id $w | grep -q IsViewable && exit 0; done; exit 1") == 0;
  }

  std::string display_;
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
};

// Counts the actions, for waiting on them from the test thread.
class ActionLog {
 public:
  lumaquill::TrayActions actions() {
    return {[this] { bump(pages_); }, [this] { bump(exits_); }};
  }
  bool wait(int pages, int exits, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pages_ >= pages && exits_ >= exits; });
  }
  std::pair<int, int> now() {
    std::lock_guard lock(mutex_);
    return {pages_, exits_};
  }

 private:
  void bump(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int pages_ = 0;  // guarded by mutex_
  int exits_ = 0;  // guarded by mutex_
};

TEST_F(TrayOnDesktop, ClicksOpenThePageOnceAndTheMenuExits) {
  // An installed locale other than "C", so that a switch to the user's locale would show.
  ::setenv("LC_ALL", "C.UTF-8", 0);
  ActionLog log;
  auto icon = lumaquill::start_tray(log.actions());
  ASSERT_TRUE(icon);
  auto area = wait_embedded(*icon);
  ASSERT_TRUE(area) << "the tray host did not take the icon";
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C") << "the tray changed the process locale";
  std::string at = std::to_string(area->x + area->width / 2) + " " + std::to_string(area->y + area->height / 2);

  if (const char* shot = std::getenv("LUMAQUILL_TRAY_SCREENSHOT")) {
    // Resting on the icon shows the tooltip, for a person to look at.
    run("xdotool mousemove " + at + " && sleep 1.5 && import -display " + display_ + " -window root " + shot +
        ".tooltip.png");
  }
  ASSERT_EQ(run("xdotool mousemove " + at + " click 1"), 0);
  ASSERT_TRUE(log.wait(1, 0)) << "a left click did not open the page";

  // Far enough from the first click not to be read as its second half: more than the desktop's
  // double-click time, which is a span of time by definition.
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(run("xdotool click --repeat 2 --delay 80 1"), 0);
  ASSERT_TRUE(log.wait(2, 0));

  // The right button brings up the menu; its one item ends the agent. The icon handles the
  // display's events in order, so once the menu shows, the double click and the right button's
  // press have had every effect they will have.
  ASSERT_FALSE(menu_shown()) << "a menu showed before the right click";
  ASSERT_EQ(run("xdotool click 3"), 0);
  ASSERT_TRUE(lumaquill::test::wait_until(menu_shown)) << "the right click brought up no menu";
  if (const char* shot = std::getenv("LUMAQUILL_TRAY_SCREENSHOT")) {
    run("import -display " + display_ + " -window root " + shot);
  }
  EXPECT_EQ(log.now(), std::make_pair(2, 0)) << "a double click opened the page twice, or the right click did something";
  ASSERT_EQ(run("xdotool key Down Return"), 0);
  ASSERT_TRUE(log.wait(2, 1)) << "the menu item did not reach the exit action";
  // One more click once the menu has gone, handled after everything before it: the right
  // click's release and the item had no further effect.
  ASSERT_TRUE(lumaquill::test::wait_until([] { return !menu_shown(); })) << "the menu stayed";
  ASSERT_EQ(run("xdotool click 1"), 0);
  ASSERT_TRUE(log.wait(3, 1)) << "a click after the menu did not open the page";
  EXPECT_EQ(log.now(), std::make_pair(3, 1));

  icon.reset();  // removes the icon and ends its thread
}

TEST_F(TrayOnDesktop, StopsRightAfterStartWithoutHanging) {
  // The icon's thread may still be connecting to the display when start-up ends it.
  for (int i = 0; i < 3; ++i) {
    auto icon = lumaquill::start_tray({});
    ASSERT_TRUE(icon);
    icon.reset();
  }
  ActionLog log;
  auto icon = lumaquill::start_tray(log.actions());
  EXPECT_TRUE(wait_embedded(*icon)) << "a tray started after the quick stops did not show";
}

}  // namespace
