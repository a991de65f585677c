// LibreOffice kept warm and driven over UNO by a small Python bridge (office_bridge.py, compiled
// in). The bridge is started once per warm instance and starts LibreOffice itself, so both sit
// in the process group that ChildProcess gives the bridge: one stop ends the pair whole. The
// agent sends one request line per document over a socket channel and reads one answer line;
// a started-per-document converter would pay Python's start-up on every job, and a C++ UNO
// client would tie the build to LibreOffice's SDK and its generated headers.
//
// When the agent ends in any way, the channel closes and the bridge shuts LibreOffice down.
#include "quireline_ext/platform/office_converter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "quireline_ext/platform/child_process.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/platform/random.h"
#include "quireline_ext/utils/kept_warm.h"
#include "quireline_ext/utils/percent_encoding.h"

namespace quireline {

std::string_view office_bridge_script();  // generated from office_bridge.py

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kChannel = 3;  // the bridge's requests and answers

const std::set<std::string, std::less<>> kOfficeExtensions = {"doc", "docx", "odt", "xls", "xlsx",
                                                              "ods", "ppt", "pptx", "odp"};

std::string failed_with(int code, std::string_view message) {
  return "Conversion failed (exit code: Some(" + std::to_string(code) + "))\n" + std::string(message);
}

// One LibreOffice and its bridge.
class WarmOffice {
 public:
  explicit WarmOffice(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
  WarmOffice(const WarmOffice&) = delete;
  WarmOffice& operator=(const WarmOffice&) = delete;

  ~WarmOffice() {
    // End of file first: the bridge closes LibreOffice itself, which keeps the profile's
    // settings written. Whatever is left after that goes with the group.
    process_->close_channel(kChannel);
    process_->wait(5s);
    process_->stop(1s);
  }

  ChildProcess& process() { return *process_; }
  bool usable() { return !broken_ && process_->running(); }
  void mark_broken() { broken_ = true; }

  bool ready = false;  // the bridge said LibreOffice listens

  enum class LineEnd { Line, Closed, TimedOut };

  // The next line the bridge writes, without its line feed.
  LineEnd read_line(Clock::time_point deadline, std::string& line) {
    for (;;) {
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return LineEnd::Line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return LineEnd::TimedOut;
      char chunk[4096];
      ChildRead got = process_->read(kChannel, chunk, sizeof chunk, left);
      if (got.closed) return LineEnd::Closed;
      buffered_.append(chunk, got.bytes);
    }
  }

 private:
  const std::unique_ptr<ChildProcess> process_;
  std::string buffered_;  // read past the last line
  bool broken_ = false;
};

class LibreOfficeConverter final : public OfficeConverter {
 public:
  explicit LibreOfficeConverter(OfficeConverterSettings settings)
      : settings_(std::move(settings)),
        warm_([this] { return start(); }, [](WarmOffice& office) { return office.usable(); }, settings_.idle_limit) {}

  Status convert(const std::filesystem::path& document, const std::filesystem::path& pdf) override {
    // The caller serialises conversions; one that overlaps another fails rather than wait here.
    std::unique_lock one_at_a_time(converting_, std::try_to_lock);
    if (!one_at_a_time.owns_lock()) return Err("Failed to start LibreOffice: another conversion is running");
    const auto deadline = Clock::now() + settings_.conversion_limit;

    std::string extension = document.extension().string();
    if (extension.size() <= 1) return Err("Unable to get file extension: " + document.string());
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!kOfficeExtensions.contains(extension)) return Err("Unsupported file format: " + extension);

    auto use = warm_.use();
    if (!use) return Err("Failed to start LibreOffice: " + use.error());
    WarmOffice& office = **use;
    group_ = office.process().id();

    std::string line;
    if (!office.ready) {
      auto end = office.read_line(deadline, line);
      if (end == WarmOffice::LineEnd::TimedOut) return time_out(use->helper());
      auto said = nlohmann::json::parse(line, nullptr, false);
      if (end == WarmOffice::LineEnd::Closed || said.is_discarded() || !said.value("ready", false)) {
        give_up(use->helper());
        std::string why = said.is_object() ? said.value("error", "") : "";
        if (why.empty()) why = "its bridge ended with exit code " + std::to_string(exit_code(office));
        return Err("Failed to start LibreOffice: " + why);
      }
      office.ready = true;
    }

    nlohmann::json request = {{"in", file_url(std::filesystem::absolute(document).string())},
                              {"out", file_url(std::filesystem::absolute(pdf).string())}};
    if (auto sent = office.process().write(kChannel, request.dump() + "\n"); !sent) {
      give_up(use->helper());
      return Err(failed_with(exit_code(office), "LibreOffice ended before the conversion"));
    }
    auto end = office.read_line(deadline, line);
    if (end == WarmOffice::LineEnd::TimedOut) return time_out(use->helper());
    if (end == WarmOffice::LineEnd::Closed) {
      give_up(use->helper());
      return Err(failed_with(exit_code(office), "LibreOffice ended during the conversion"));
    }
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (!answer.is_object()) {
      give_up(use->helper());
      return Err(failed_with(1, "unreadable answer from the LibreOffice bridge"));
    }
    if (!answer.value("ok", false)) {
      // A document that took LibreOffice down fails alone: the next one gets a new instance.
      if (!answer.value("alive", true)) give_up(use->helper());
      std::string message = answer.value("error", "");
      return Err(failed_with(answer.value("code", 1), trim(message)));
    }
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(pdf, ignored)) return Err(failed_with(0, "LibreOffice wrote no PDF"));
    return {};
  }

  std::optional<int> warmProcessGroup() const override {
    if (!warm_.warm()) return std::nullopt;
    return group_.load();
  }

  void stop() override { warm_.drop_now(); }

 private:
  Result<std::shared_ptr<WarmOffice>> start() {
    if (settings_.profile_dir.empty()) return Err("no profile folder was given");
    const std::filesystem::path profile = std::filesystem::absolute(settings_.profile_dir);
    // LibreOffice keeps a folder in its temporary directory for as long as it runs and writes
    // through it: one of its own, so nothing the agent does to its own temporary files (or a
    // changed TMPDIR) can pull it away, and nothing of LibreOffice's lands among the downloads.
    const std::filesystem::path temp = profile / "tmp";
    std::string why;
    if (!create_private_directories(temp, &why)) return Err(temp.string() + ": " + why);
    ChildProgram program;
    program.program = settings_.python;
    // -I: the agent's PYTHONPATH or a user's site packages must not change the bridge.
    program.args = {"-I", "-c", std::string(office_bridge_script()), (settings_.program_dir / "soffice").string(),
                    profile.string(), file_url(profile.string()), "lumaquill-office-" + random_hex(8)};
    program.channels = {kChannel};
    program.environment = {"TMPDIR=" + temp.string()};
    auto child = ChildProcess::start(program);
    if (!child) return Err(settings_.python.string() + ": " + child.error());
    return std::make_shared<WarmOffice>(std::move(*child));
  }

  // A hung instance is killed with everything it started; the next conversion starts anew.
  Status time_out(const std::shared_ptr<WarmOffice>& office) {
    office->process().stop(0ms);
    give_up(office);
    return Err("Conversion timed out after " + std::to_string(settings_.conversion_limit.count()) + " seconds");
  }

  void give_up(const std::shared_ptr<WarmOffice>& office) {
    office->mark_broken();
    warm_.discard(office);
  }

  static int exit_code(WarmOffice& office) {
    auto code = office.process().wait(2s);
    return code ? *code : -1;
  }

  static std::string trim(std::string text) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
  }

  const OfficeConverterSettings settings_;
  std::mutex converting_;    // held by the one conversion under way: the warm instance serves one document
  std::atomic<int> group_{0};
  KeptWarm<WarmOffice> warm_;  // last: stopped before the settings it started from go
};

}  // namespace

std::shared_ptr<OfficeConverter> OfficeConverter::create(OfficeConverterSettings settings) {
  return std::make_shared<LibreOfficeConverter>(std::move(settings));
}

}  // namespace quireline
