#include "app/instance_guard.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "app/diagnostics.h"
#include "quireline_ext/platform/environment.h"
#include "platform/launch.h"

namespace lumaquill {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One word of a $BROWSER command with "%s" replaced by the address and "%%" by "%"; any other
// "%" stays. The address itself is never read for these.
std::string expand_word(std::string_view word, const std::string& url, bool& used_address) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 1 < word.size() && (word[i + 1] == 's' || word[i + 1] == '%')) {
      if (word[i + 1] == 's') {
        out += url;
        used_address = true;
      } else {
        out += '%';
      }
      ++i;
    } else {
      out += word[i];
    }
  }
  return out;
}

// The commands of a $BROWSER value, each as its words (program first), in the order to try
// them; empty entries are skipped.
std::vector<std::vector<std::string>> browser_commands(std::string_view value, const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  while (true) {
    std::size_t colon = value.find(':');
    std::string_view entry = value.substr(0, colon);
    std::vector<std::string> words;
    bool used_address = false;
    std::size_t at = 0;
    while (at < entry.size()) {
      while (at < entry.size() && is_blank(entry[at])) ++at;
      std::size_t end = at;
      while (end < entry.size() && !is_blank(entry[end])) ++end;
      if (end > at) words.push_back(expand_word(entry.substr(at, end - at), url, used_address));
      at = end;
    }
    if (!words.empty()) {
      if (!used_address) words.push_back(url);
      commands.push_back(std::move(words));
    }
    if (colon == std::string_view::npos) return commands;
    value.remove_prefix(colon + 1);
  }
}

}  // namespace

quireline::Status InstanceCheck::start_open_page_waiter(std::function<void()> open_page_now) {
  if (!lock_) return quireline::Err(kAnotherInstanceRunning);
  return lock_->start_waiter(std::move(open_page_now));
}

quireline::Result<InstanceCheck> check_single_instance() {
  auto dir = platform::instance_directory();
  if (!dir) return quireline::Err(dir.error());
  return check_single_instance(*dir);
}

quireline::Result<InstanceCheck> check_single_instance(const std::filesystem::path& dir) {
  // The holder opens its socket right after taking the lock, so a knock can miss only for that
  // instant, or because the holder has just ended, in which case the lock is free again.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto lock = platform::try_take_instance_lock(dir);
    if (!lock) return quireline::Err(lock.error());
    if (*lock) return InstanceCheck(std::move(*lock), dir);
    if (platform::knock(dir)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return InstanceCheck(nullptr, dir);
}

void open_page(const std::string& url) {
  auto browser = quireline::env_var("BROWSER");
  auto commands = browser_commands(browser.value_or(""), url);
  // Why each command failed, by program name only: the other words may carry the address.
  std::string reasons;
  if (commands.empty()) {
    auto started = platform::open_with_system_opener(url);
    if (started) return;
    reasons = platform::system_opener_command(url).front() + ": " + started.error();
  }
  for (const auto& words : commands) {
    std::vector<std::string> arguments(words.begin() + 1, words.end());
    auto started = platform::launch_detached(words.front(), arguments);
    if (started) return;
    reasons += (reasons.empty() ? "" : "; ") + words.front() + ": " + started.error();
  }
  note(Priority::kWarning, "could not open the management page in a browser (" + reasons +
                               "); set BROWSER to a command that opens an address" +
                               std::string(platform::system_opener_remedy()));
}

}  // namespace lumaquill
