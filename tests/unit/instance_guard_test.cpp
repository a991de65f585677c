// The instance guard across real processes, and the page opener with real child programs.
#include "app/instance_guard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/page_file.h"
#include "harness/temp_dir.h"
#include "harness/wait.h"
#include "platform/single_instance.h"

namespace fs = std::filesystem;
using lumaquill::test::TempDir;

namespace {

// Counts the waiter's calls and lets the test wait for a number of them.
class KnockCounter {
 public:
  void knocked() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int expected, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= expected; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

// Runs the instance check in a forked process; its exit code says what it saw:
// 0 = a later start that reported "another instance is running", 1 = first agent, 2 = error.
int check_in_child(const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto check = lumaquill::check_single_instance(dir);
    if (!check) ::_exit(2);
    if (check->is_first()) ::_exit(1);
    ::_exit(check->report() == "another instance is running" ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool wait_for_file(const fs::path& path) {
  return lumaquill::test::wait_until([&] { return fs::exists(path); });
}

// A stand-in browser: writes the number of its arguments and each argument (NUL-terminated)
// to argv.out, whether descriptor $PROBE_FD was open in it, and its pid; then, when
// $HOLD_FIFO is set, waits until the test writes to that fifo.
fs::path write_capture_browser(const fs::path& dir, const std::string& name) {
  fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\n"
                           "out=\"$CAPTURE_DIR/argv.out\"\n"
                           "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
                           "if [ -n \"$PROBE_FD\" ] && [ -e /proc/$$/fd/$PROBE_FD ]; then echo open > \"$CAPTURE_DIR/probe.out\"; "
                           "else echo closed > \"$CAPTURE_DIR/probe.out\"; fi\n"
                           "echo $$ > \"$CAPTURE_DIR/pid.out\"\n"
                           "mv \"$out.tmp\" \"$out\"\n"
                           "if [ -n \"$HOLD_FIFO\" ]; then read line < \"$HOLD_FIFO\"; fi\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The arguments the stand-in browser received, after its count line.
std::vector<std::string> captured_arguments(const fs::path& capture_dir) {
  std::string text = read_file(capture_dir / "argv.out");
  std::size_t newline = text.find('\n');
  std::vector<std::string> args;
  std::size_t count = std::stoul(text.substr(0, newline));
  std::size_t pos = newline + 1;
  while (pos < text.size()) {
    std::size_t end = text.find('\0', pos);
    args.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(args.size(), count);
  return args;
}

// Puts the variables back as they were when the scope ends, so that the tests after the one
// that changed them see the process's own environment.
class RestoredEnvironment {
 public:
  explicit RestoredEnvironment(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(std::move(name), value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~RestoredEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// True when this process has no child at all, running or zombie.
bool has_no_children() {
  int status = 0;
  errno = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

// The runtime folder of a single-instance test, at least GetParam() characters long: a socket
// address holds only 107, and runtime folders longer than that exist (a deep $TMPDIR or
// $XDG_RUNTIME_DIR).
class SingleInstance : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    folder_ = root_.path();
    while (folder_.native().size() < GetParam()) folder_ /= std::string(40, 'f');
    fs::create_directories(folder_);
  }
  const fs::path& folder() const { return folder_; }

 private:
  TempDir root_;
  fs::path folder_;
};

INSTANTIATE_TEST_SUITE_P(FolderLength, SingleInstance, ::testing::Values(0, 220),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("Short") : "AtLeast" + std::to_string(info.param);
                         });

TEST_P(SingleInstance, LaterStartsSignalTheFirstAgentsWaiter) {
  auto first = lumaquill::check_single_instance(folder());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_first());
  EXPECT_EQ(first->report(), "");

  // A knock that comes before the waiter runs is kept and served once it does.
  EXPECT_EQ(check_in_child(folder()), 0);
  KnockCounter knocks;
  ASSERT_TRUE(first->start_open_page_waiter([&] { knocks.knocked(); }));
  EXPECT_TRUE(knocks.wait_for(1));

  // Two quick later starts: one page each.
  EXPECT_EQ(check_in_child(folder()), 0);
  EXPECT_EQ(check_in_child(folder()), 0);
  EXPECT_TRUE(knocks.wait_for(3));
  // The waiter serves one start after the other: a second page for any of the three would come
  // before the next start's.
  EXPECT_EQ(check_in_child(folder()), 0);
  EXPECT_TRUE(knocks.wait_for(4));
  EXPECT_EQ(knocks.count(), 4);

  EXPECT_FALSE(first->start_open_page_waiter([] {})) << "a second waiter on the same lock";
}

TEST_P(SingleInstance, SocketIsOnlyForTheOwner) {
  auto first = lumaquill::check_single_instance(folder());
  ASSERT_TRUE(first && first->is_first());
  struct stat info {};
  ASSERT_EQ(::stat((folder() / "lumaquill.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((folder() / "lumaquill.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_P(SingleInstance, KilledHolderDoesNotBlockTheNextStart) {
  TempDir capture;
  // The holder has started a browser that outlives it: the browser must not keep the lock.
  fs::path browser = write_capture_browser(capture.path(), "browser");
  fs::path fifo = capture.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::setenv("BROWSER", browser.c_str(), 1);
    ::setenv("CAPTURE_DIR", capture.path().c_str(), 1);
    ::setenv("HOLD_FIFO", fifo.c_str(), 1);
    auto check = lumaquill::check_single_instance(folder());
    if (!check || !check->is_first()) ::_exit(1);
    lumaquill::open_page("http://127.0.0.1:1/#00");
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);  // a holder that fails ends the read below instead of leaving it waiting
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
  ::close(ready[0]);
  ASSERT_TRUE(wait_for_file(capture.path() / "argv.out"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(fs::exists(folder() / "lumaquill.sock")) << "the killed holder left its socket";

  auto next = lumaquill::check_single_instance(folder());
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->is_first());
  KnockCounter knocks;
  ASSERT_TRUE(next->start_open_page_waiter([&] { knocks.knocked(); }));
  EXPECT_EQ(check_in_child(folder()), 0);
  EXPECT_TRUE(knocks.wait_for(1));

  std::ofstream(fifo) << "done\n";  // lets the stand-in browser end
}

TEST_P(SingleInstance, NextStartAfterOrderlyEndIsFirst) {
  {
    auto first = lumaquill::check_single_instance(folder());
    ASSERT_TRUE(first && first->is_first());
    ASSERT_TRUE(first->start_open_page_waiter([] {}));
  }
  EXPECT_FALSE(fs::exists(folder() / "lumaquill.sock"));
  EXPECT_EQ(check_in_child(folder()), 1);
}

TEST(InstanceFolder, FallsBackToPrivateTempFolder) {
  RestoredEnvironment restored({"XDG_RUNTIME_DIR", "TMPDIR"});
  TempDir tmp;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path expected = tmp.path() / ("lumaquill-" + std::to_string(::getuid()));
  // Created 0700 when missing; tightened when it exists with wider access.
  for (bool exists_open : {false, true}) {
    if (exists_open) {
      ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
    }
    auto dir = lumaquill::platform::instance_directory();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, expected);
    struct stat info {};
    ASSERT_EQ(::stat(expected.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // A symbolic link planted in its place is refused rather than followed.
  fs::remove(expected);
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", expected);
  EXPECT_FALSE(lumaquill::platform::instance_directory());

  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto dir = lumaquill::platform::instance_directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp.path());
}

class OpenPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CAPTURE_DIR", capture_.path().c_str(), 1);
    ::unsetenv("HOLD_FIFO");
    ::unsetenv("PROBE_FD");
  }
  TempDir capture_;
};

TEST_F(OpenPage, PassesTheAddressAsOneArgumentWithoutAShell) {
  fs::path browser = write_capture_browser(capture_.path(), "browser");
  std::string pwned = (capture_.path() / "pwned").string();
  struct Case {
    const char* name;
    bool via_browser_variable;  // else xdg-open found in PATH
    std::string url;
  };
  const Case cases[] = {
      {"plain address via BROWSER", true, "http://127.0.0.1:8080/#0123456789abcdef"},
      {"plain address via xdg-open", false, "http://127.0.0.1:8080/#0123456789abcdef"},
      {"shell metacharacters", true,
       "http://127.0.0.1:1/#a b;touch " + pwned + " $(touch " + pwned + ")`touch " + pwned + "`|&<>'\"*"},
  };
  fs::path bin = capture_.path() / "bin";
  fs::create_directory(bin);
  fs::copy_file(browser, bin / "xdg-open");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(capture_.path() / "argv.out");
    if (c.via_browser_variable) {
      ::setenv("BROWSER", browser.c_str(), 1);
      ::setenv("PATH", old_path.c_str(), 1);
    } else {
      ::unsetenv("BROWSER");
      ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    }
    lumaquill::open_page(c.url);
    ASSERT_TRUE(wait_for_file(capture_.path() / "argv.out"));
    EXPECT_EQ(captured_arguments(capture_.path()), std::vector<std::string>{c.url});
  }
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(OpenPage, BrowserIsAListOfCommandsTriedInOrder) {
  fs::path browser = write_capture_browser(capture_.path(), "browser");
  // Executable, but no program the system can start: exec itself fails.
  fs::path not_a_program = capture_.path() / "not-a-program";
  std::ofstream(not_a_program) << "not a program\n";
  fs::permissions(not_a_program, fs::perms::owner_all);
  fs::path bin = capture_.path() / "bin";
  fs::create_directory(bin);
  fs::copy_file(browser, bin / "xdg-open");
  fs::copy_file(browser, bin / "browser-on-path");
  const std::string b = browser.string();
  const std::string url = "http://127.0.0.1:8080/#0123456789abcdef";
  struct Case {
    const char* name;
    std::string variable;
    std::vector<std::string> arguments;  // what the program that ran received
    std::string url = "http://127.0.0.1:8080/#0123456789abcdef";
  };
  const Case cases[] = {
      {"one command", b, {url}},
      {"a name looked up in PATH", "browser-on-path", {url}},
      {"first entry does not exist", "/nonexistent/browser:" + b, {url}},
      {"first entry not found in PATH", "no-such-browser-lumaquill %s:" + b + " %s", {url}},
      {"first entry cannot be executed", not_a_program.string() + ":" + b, {url}},
      {"%s in the middle", b + " --new-window %s --incognito", {"--new-window", url, "--incognito"}},
      {"%s inside a word", b + " --app=%s", {"--app=" + url}},
      {"no %s: the address comes last", b + " --new-tab", {"--new-tab", url}},
      {"%% is a literal %", b + " 100%% %s", {"100%", url}},
      {"%% without %s", b + " %%s", {"%s", url}},
      {"words split on any white space", "  " + b + "\t-a \t %s  ", {"-a", url}},
      {"empty entries are skipped", "::  :" + b + ":", {url}},
      {"the address is not expanded again", b + " %s", {"http://127.0.0.1:1/?q=%s%%"}, "http://127.0.0.1:1/?q=%s%%"},
      {"only empty entries: xdg-open", " : :", {url}},
      {"empty: xdg-open", "", {url}},
  };
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(capture_.path() / "argv.out");
    ::setenv("BROWSER", c.variable.c_str(), 1);
    lumaquill::open_page(c.url);
    if (!wait_for_file(capture_.path() / "argv.out")) {
      ADD_FAILURE() << "no program started";
      continue;
    }
    EXPECT_EQ(captured_arguments(capture_.path()), c.arguments);
  }
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(OpenPage, DoesNotWaitLeavesNoZombieAndNoInheritedDescriptors) {
  fs::path browser = write_capture_browser(capture_.path(), "browser");
  fs::path fifo = capture_.path() / "hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("BROWSER", browser.c_str(), 1);
  ::setenv("HOLD_FIFO", fifo.c_str(), 1);
  // A descriptor opened without close-on-exec, as a library might leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ::setenv("PROBE_FD", std::to_string(leaky).c_str(), 1);

  auto opened = std::async(std::launch::async, [] { lumaquill::open_page("http://127.0.0.1:1/#00"); });
  // The browser blocks on the fifo until the test writes it; open_page must not wait for it.
  bool returned = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ASSERT_TRUE(wait_for_file(capture_.path() / "argv.out"));
  EXPECT_TRUE(returned) << "open_page waited for the browser";
  EXPECT_EQ(read_file(capture_.path() / "probe.out"), "closed\n");
  pid_t browser_pid = std::stoi(read_file(capture_.path() / "pid.out"));
  EXPECT_TRUE(has_no_children()) << "the browser or the middle process is still our child";

  std::ofstream(fifo) << "done\n";
  opened.wait();
  // The browser ends on its own and nobody here has to reap it.
  lumaquill::test::wait_until([&] { return ::kill(browser_pid, 0) != 0; }, std::chrono::seconds(10));
  EXPECT_TRUE(has_no_children());
  ::close(leaky);
}

TEST_F(OpenPage, MissingBrowserIsIgnored) {
  for (const char* browser : {"/nonexistent/browser", "no-such-browser-lumaquill"}) {
    ::setenv("BROWSER", browser, 1);
    lumaquill::open_page("http://127.0.0.1:1/#00");
  }
  fs::path not_executable = capture_.path() / "plain-file";
  std::ofstream(not_executable) << "not a program\n";
  ::setenv("BROWSER", not_executable.c_str(), 1);
  lumaquill::open_page("http://127.0.0.1:1/#00");
  EXPECT_TRUE(has_no_children());
}

// The address the browser is handed names the page file as the system's own paths spell it: on
// Linux from the root, on Windows from the drive, whose colon stays; everything a URL parser
// could read as something else is escaped.
TEST(PageFile, AddressesTheFileOnEitherSystem) {
  struct Case {
    const char* path;
    const char* address;
  };
  const Case cases[] = {
      {"/run/user/1000/lumaquill-page.html", "file:///run/user/1000/lumaquill-page.html"},
      {"/tmp/a b#c?d%e/lumaquill-page.html", "file:///tmp/a%20b%23c%3Fd%25e/lumaquill-page.html"},
      {"C:/Users/Zo\xC3\xAB/AppData/Local/Temp/lumaquill-page.html",
       "file:///C:/Users/Zo%C3%AB/AppData/Local/Temp/lumaquill-page.html"},
      {"D:/a&b/lumaquill-page.html", "file:///D:/a%26b/lumaquill-page.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(lumaquill::file_address(c.path), c.address) << c.path;
}
