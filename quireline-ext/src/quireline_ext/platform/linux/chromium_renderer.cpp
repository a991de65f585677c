// Headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe), never a
// TCP debugging port that any local user could reach. Messages are JSON texts each ended by a NUL
// byte: commands go to the browser's descriptor 3, answers and events come from its descriptor 4.
// One reader thread splits them and hands each to the render that waits for it: answers by the
// command's id, events by the page's session (flattened sessions).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "quireline_ext/platform/child_process.h"
#include "quireline_ext/platform/private_dirs.h"
#include "quireline_ext/platform/web_renderer.h"
#include "quireline_ext/utils/kept_warm.h"

namespace quireline {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCommandsFd = 3;
constexpr int kAnswersFd = 4;
constexpr std::string_view kNotInstalled = "Chromium is not installed. HTML printing requires Chromium.";
// What one IO.read of the PDF asks for; its answer carries it in Base64, a third larger.
constexpr int kStreamPieceBytes = 1 << 20;
// No message the renders ask for comes near this: the PDF arrives in pieces. A longer one means
// a browser gone astray, and the pipe is given up rather than the message kept whole.
constexpr std::size_t kMessageLimit = 16u << 20;

// Every permission a page could ask for is denied before any page loads; scripts are off as well,
// so this only matters should a page find another way to ask. Names the browser does not know
// are refused by it and otherwise harmless.
constexpr const char* kDeniedPermissions[] = {
    "geolocation",   "notifications",   "camera",          "microphone",        "midi",
    "clipboard-read", "clipboard-write", "display-capture", "local-fonts",       "idle-detection",
    "storage-access", "window-management", "screen-wake-lock", "persistent-storage", "background-sync",
    "nfc",           "accelerometer",   "gyroscope",       "magnetometer",      "ambient-light-sensor"};

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// "200MB" for a whole number of megabytes, the bytes otherwise.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMegabyte = 1'048'576;
  if (bytes % kMegabyte == 0) return std::to_string(bytes / kMegabyte) + "MB";
  return std::to_string(bytes) + " bytes";
}

// The answer's result, when it has one.
const json* result_of(const json& answer) {
  auto it = answer.find("result");
  return it != answer.end() && it->is_object() ? &*it : nullptr;
}

// A text field of the answer's result; empty when it is missing or no text.
std::string text_field(const json& answer, const char* name) {
  const json* result = result_of(answer);
  if (result == nullptr) return {};
  auto it = result->find(name);
  return it != result->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string to_text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_message(const json& answer) {
  const json& error = answer["error"];
  if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    return error["message"].get<std::string>();
  }
  return to_text(error);
}

bool decode_base64(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return count != 1;
}

// What the browser sent for one reader: the answers to its commands and the events of its page.
struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<json> messages;  // guarded by mutex
  bool closed = false;        // guarded by mutex: the browser went away

  void put(json message) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    }
    arrived.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    arrived.notify_all();
  }
};

// One browser process and the pipe to it. Stopping it (the destructor) takes its whole process
// group: renderers, the zygote, the GPU process.
class DevToolsBrowser {
 public:
  explicit DevToolsBrowser(std::unique_ptr<ChildProcess> process)
      : process_(std::move(process)), pid_(process_->id()), reader_([this] { read_messages(); }) {}

  ~DevToolsBrowser() {
    // A browser in good health ends by itself once its command pipe ends; one that stopped
    // answering, and whatever else does not end, is killed.
    process_->close_channel(kCommandsFd);
    if (!abandoned_) process_->wait(3s);
    process_->stop(abandoned_ ? 0ms : 1s);
    process_->close_channel(kAnswersFd);
    reader_.join();
  }

  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  int pid() const { return pid_; }

  // A time-out left the browser in a state nobody knows: it is killed without grace when it goes.
  void abandon() { abandoned_ = true; }

  bool usable() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    return process_->running();
  }

  // Sends a command, in the page's session when `session` is given; its answer goes to `inbox`.
  Result<int> send(const std::shared_ptr<Inbox>& inbox, std::string_view method, json params,
                   const std::string& session) {
    json command{{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) command["sessionId"] = session;
    int id = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Err("Channel closed");
      id = ++last_id_;
      waiting_[id] = inbox;
    }
    command["id"] = id;
    std::string text = to_text(command);
    text.push_back('\0');
    Status written = Status{};
    {
      std::lock_guard lock(write_mutex_);
      written = process_->write(kCommandsFd, text);
    }
    if (!written) {
      std::lock_guard lock(mutex_);
      waiting_.erase(id);
      return Err(written.error());
    }
    return id;
  }

  // Events of the page's session go to `inbox` from now on, until forget().
  void listen(const std::string& session, std::shared_ptr<Inbox> inbox) {
    bool closed = false;
    {
      std::lock_guard lock(mutex_);
      closed = closed_;
      if (!closed) sessions_[session] = inbox;
    }
    if (closed) inbox->close();
  }
  void forget(const std::string& session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
  }

 private:
  void read_messages() {
    std::string pending;
    std::size_t scanned = 0;  // no NUL before this in `pending`
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      ChildRead got = process_->read(kAnswersFd, buffer.data(), buffer.size(), std::chrono::hours(1));
      if (got.closed) break;
      pending.append(buffer.data(), got.bytes);
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\0', scanned)) != std::string::npos; start = scanned = end + 1) {
        dispatch(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
      scanned = pending.size();
      if (pending.size() > kMessageLimit) break;
    }
    std::map<int, std::shared_ptr<Inbox>> waiting;
    std::map<std::string, std::shared_ptr<Inbox>> sessions;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting.swap(waiting_);
      sessions.swap(sessions_);
    }
    for (auto& [id, inbox] : waiting) inbox->close();
    for (auto& [session, inbox] : sessions) inbox->close();
  }

  void dispatch(std::string_view text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    std::shared_ptr<Inbox> inbox;
    {
      std::lock_guard lock(mutex_);
      if (message.contains("id") && message["id"].is_number_integer()) {
        auto it = waiting_.find(message["id"].get<int>());
        if (it == waiting_.end()) return;
        inbox = std::move(it->second);
        waiting_.erase(it);
      } else if (message.contains("sessionId") && message["sessionId"].is_string()) {
        auto it = sessions_.find(message["sessionId"].get<std::string>());
        if (it == sessions_.end()) return;
        inbox = it->second;
      } else {
        return;  // the browser's own events: no render waits for them
      }
    }
    inbox->put(std::move(message));
  }

  const std::unique_ptr<ChildProcess> process_;
  const int pid_;
  std::mutex write_mutex_;  // one command on the pipe at a time
  std::mutex mutex_;
  int last_id_ = 0;                                             // guarded by mutex_
  std::map<int, std::shared_ptr<Inbox>> waiting_;               // guarded by mutex_: command id -> its sender
  std::map<std::string, std::shared_ptr<Inbox>> sessions_;      // guarded by mutex_: session -> its render
  bool closed_ = false;                                         // guarded by mutex_: the pipe ended
  std::atomic<bool> abandoned_{false};
  std::thread reader_;  // last: starts once everything above exists
};

// A stage of a render: its name and its deadline, and the words of its failures.
struct Stage {
  const char* name;
  std::chrono::milliseconds limit;
  Clock::time_point deadline;

  Stage(const char* n, std::chrono::milliseconds l) : name(n), limit(l), deadline(Clock::now() + l) {}
  std::string timed_out() const { return std::string(name) + ": timed out after " + seconds_text(limit); }
  std::string disconnected() const { return std::string(name) + ": channel disconnected"; }
};

// One reader's side of the conversation: commands and their answers, with the events that come
// meanwhile handed to `on_event`. Used by one thread.
class Conversation {
 public:
  enum class Outcome { Answered, TimedOut, Lost };
  struct Answer {
    Outcome outcome = Outcome::Lost;
    json message;
    bool failed() const { return outcome == Outcome::Answered && message.contains("error"); }
    const json& result() const { return message["result"]; }
  };

  explicit Conversation(DevToolsBrowser& browser) : browser_(browser), inbox_(std::make_shared<Inbox>()) {}
  ~Conversation() {
    if (!session_.empty()) browser_.forget(session_);
  }

  void attach(std::string session) {
    session_ = std::move(session);
    browser_.listen(session_, inbox_);
  }

  std::function<void(const json&)> on_event;

  // Sends without waiting; the answer is passed over when it comes.
  void post(std::string_view method, json params) { (void)browser_.send(inbox_, method, std::move(params), session_); }

  Answer call(std::string_view method, json params, Clock::time_point deadline, bool in_session = true) {
    auto sent = browser_.send(inbox_, method, std::move(params), in_session ? session_ : std::string());
    if (!sent) return {Outcome::Lost, {}};
    const int id = *sent;
    Answer answer;
    answer.outcome = wait([&](const json& message) {
      if (!message.contains("id")) return false;
      if (message["id"] != id) return false;
      answer.message = message;
      return true;
    }, deadline);
    return answer;
  }

  // Handles what comes until `done` holds; an event reaches on_event before `done` sees it.
  template <class Done>
  Outcome wait(Done done, Clock::time_point deadline) {
    for (;;) {
      json message;
      {
        std::unique_lock lock(inbox_->mutex);
        if (!inbox_->arrived.wait_until(lock, deadline, [&] { return !inbox_->messages.empty() || inbox_->closed; })) {
          return Outcome::TimedOut;
        }
        if (inbox_->messages.empty()) return Outcome::Lost;
        message = std::move(inbox_->messages.front());
        inbox_->messages.pop_front();
      }
      if (!message.contains("id") && on_event) on_event(message);
      if (done(message)) return Outcome::Answered;
    }
  }

 private:
  DevToolsBrowser& browser_;
  const std::shared_ptr<Inbox> inbox_;
  std::string session_;
};

std::string stage_failure(const Stage& stage, Conversation::Outcome outcome) {
  return outcome == Conversation::Outcome::TimedOut ? stage.timed_out() : stage.disconnected();
}

Result<std::shared_ptr<DevToolsBrowser>> launch_browser(const std::filesystem::path& program,
                                                        const std::filesystem::path& profile,
                                                        const std::filesystem::path& temporary,
                                                        std::chrono::milliseconds start_limit) {
  ChildProgram browser;
  browser.program = program;
  browser.args = {"--headless",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-extensions",
                  "--mute-audio",
                  // No blank first tab: every render opens its own page, and a spare one would
                  // only compete with the first render for the processor.
                  "--no-startup-window",
                  "--user-data-dir=" + profile.string(),
                  "--remote-debugging-pipe"};
  // Chromium refuses to run as root inside its sandbox.
  if (::geteuid() == 0) browser.args.insert(browser.args.begin() + 1, "--no-sandbox");
  if (!temporary.empty()) browser.environment = {"TMPDIR=" + temporary.string()};
  browser.channels = {kCommandsFd, kAnswersFd};
  auto process = ChildProcess::start(browser);
  if (!process) return Err("Failed to start Chromium: " + process.error());
  auto started = std::make_shared<DevToolsBrowser>(std::move(*process));

  Stage stage("Environment creation", start_limit);
  Conversation talk(*started);
  auto version = talk.call("Browser.getVersion", json::object(), stage.deadline, false);
  if (version.outcome != Conversation::Outcome::Answered) {
    started->abandon();
    return Err(stage_failure(stage, version.outcome));
  }
  if (version.failed()) return Err("Environment creation callback error: " + error_message(version.message));

  // All at once, then their answers: a refusal of one name changes nothing for the others.
  int denials = 0;
  for (const char* permission : kDeniedPermissions) {
    talk.post("Browser.setPermission", {{"permission", {{"name", permission}}}, {"setting", "denied"}});
    ++denials;
  }
  auto denied = talk.wait([&](const json& message) { return message.contains("id") && --denials == 0; },
                          stage.deadline);
  if (denied != Conversation::Outcome::Answered) {
    started->abandon();
    return Err(stage_failure(stage, denied));
  }
  return started;
}

struct RenderOutcome {
  Status status;
  bool browser_unknown = false;  // a time-out left the browser in a state nobody knows
};

// What the page's events said so far.
struct PageEvents {
  std::map<std::string, int> document_status;  // loader id -> HTTP status of its main document
  std::set<std::string> loaded;                // loader ids whose page fired its load event
  bool crashed = false;
};

class PageRender {
 public:
  PageRender(DevToolsBrowser& browser, const WebRendererSettings& settings, const WebRenderRequest& request)
      : settings_(settings), request_(request), talk_(browser) {}

  RenderOutcome run() {
    RenderOutcome outcome = render();
    if (!target_.empty() && !outcome.browser_unknown && !close_page()) outcome.browser_unknown = true;
    return outcome;
  }

 private:
  RenderOutcome render() {
    Stage stage("Controller creation", settings_.page_limit);
    // Browser-level commands: when they time out, the browser itself no longer answers.
    auto created = talk_.call("Target.createTarget", {{"url", "about:blank"}}, stage.deadline, false);
    if (created.outcome != Conversation::Outcome::Answered) return {Err(stage_failure(stage, created.outcome)), true};
    if (created.failed()) return {Err("Controller creation callback error: " + error_message(created.message))};
    target_ = created.result().value("targetId", "");
    auto attached = talk_.call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, stage.deadline, false);
    if (attached.outcome != Conversation::Outcome::Answered) return {Err(stage_failure(stage, attached.outcome)), true};
    if (attached.failed()) return {Err("Controller creation callback error: " + error_message(attached.message))};
    talk_.attach(attached.result().value("sessionId", ""));
    talk_.on_event = [this](const json& event) { handle(event); };

    for (const char* method : {"Page.enable", "Network.enable"}) {
      auto enabled = talk_.call(method, json::object(), stage.deadline);
      if (enabled.outcome != Conversation::Outcome::Answered) return {Err(stage_failure(stage, enabled.outcome))};
      if (enabled.failed()) return {Err("Controller creation callback error: " + error_message(enabled.message))};
    }
    auto lifecycle = talk_.call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, stage.deadline);
    if (lifecycle.outcome != Conversation::Outcome::Answered) return {Err(stage_failure(stage, lifecycle.outcome))};
    // Scripts go off before the page's first byte arrives.
    auto scripts_off = talk_.call("Emulation.setScriptExecutionDisabled", {{"value", true}}, stage.deadline);
    if (scripts_off.outcome != Conversation::Outcome::Answered) return {Err(stage_failure(stage, scripts_off.outcome))};
    if (scripts_off.failed()) return {Err("Failed to disable JavaScript: " + error_message(scripts_off.message))};

    if (auto failed = navigate(); !failed.ok()) return {failed};
    return {print_to_pdf()};
  }

  Status navigate() {
    Stage stage("Navigation", settings_.navigation_limit);
    const std::string failed = "Navigation failed for URL: " + request_.url;
    auto navigated = talk_.call("Page.navigate", {{"url", request_.url}}, stage.deadline);
    if (navigated.outcome != Conversation::Outcome::Answered) return Err(stage_failure(stage, navigated.outcome));
    if (navigated.failed()) return Err(failed);
    const json& result = navigated.result();
    if (!result.value("errorText", "").empty() || result.value("isDownload", false)) return Err(failed);
    main_frame_ = result.value("frameId", "");
    const std::string loader = result.value("loaderId", "");
    // A page served with an error status is the server's error page, not the document asked
    // for. Its answer usually comes before the navigation's own, so it is known at once.
    auto error_status = [&] {
      auto it = events_.document_status.find(loader);
      return it != events_.document_status.end() && (it->second < 200 || it->second >= 300);
    };
    if (error_status()) return Err(failed);
    auto loaded = talk_.wait([&](const json&) { return events_.crashed || events_.loaded.count(loader) > 0; },
                             stage.deadline);
    if (loaded != Conversation::Outcome::Answered) return Err(stage_failure(stage, loaded));
    if (events_.crashed || error_status()) return Err(failed);
    return {};
  }

  // The PDF comes as a stream read in pieces, each written out as it arrives: the whole of a
  // large document is never held, and the writing stops at the size a document may have.
  Status print_to_pdf() {
    Stage stage("PrintToPdf", settings_.pdf_limit);
    json params{{"landscape", request_.landscape}, {"displayHeaderFooter", false}, {"transferMode", "ReturnAsStream"}};
    if (request_.page_width_inches && request_.page_height_inches) {
      params["paperWidth"] = *request_.page_width_inches;
      params["paperHeight"] = *request_.page_height_inches;
    }
    auto printed = talk_.call("Page.printToPDF", std::move(params), stage.deadline);
    if (printed.outcome != Conversation::Outcome::Answered) return Err(stage_failure(stage, printed.outcome));
    if (printed.failed()) return Err("PrintToPdf callback error: " + error_message(printed.message));
    const std::string stream = text_field(printed.message, "stream");
    if (stream.empty()) return Err("PrintToPdf failed");
    // Closed on every way out; nobody waits for the answer.
    struct StreamCloser {
      Conversation& talk;
      const std::string& handle;
      ~StreamCloser() { talk.post("IO.close", {{"handle", handle}}); }
    } closer{talk_, stream};

    std::ofstream out(request_.output, std::ios::binary | std::ios::trunc);
    if (!out) return Err("Failed to write PDF output");
    const std::uint64_t limit = settings_.pdf_byte_limit;
    std::uint64_t written = 0;
    std::string piece;
    for (bool end = false; !end;) {
      auto read = talk_.call("IO.read", {{"handle", stream}, {"size", kStreamPieceBytes}}, stage.deadline);
      if (read.outcome != Conversation::Outcome::Answered) return Err(stage_failure(stage, read.outcome));
      if (read.failed()) return Err("PrintToPdf callback error: " + error_message(read.message));
      const json* result = result_of(read.message);
      if (result == nullptr || !result->contains("data") || !(*result)["data"].is_string()) return Err("PrintToPdf failed");
      const std::string& data = (*result)["data"].get_ref<const std::string&>();
      if (result->value("base64Encoded", false)) {
        if (!decode_base64(data, piece)) return Err("PrintToPdf failed");
      } else {
        piece = data;
      }
      if (piece.size() > limit - written) return Err("PrintToPdf: PDF too large (max " + size_text(limit) + ")");
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!out) return Err("Failed to write PDF output");
      written += piece.size();
      end = result->value("eof", false);
    }
    out.close();
    if (!out) return Err("Failed to write PDF output");
    if (written == 0) return Err("PrintToPdf failed");
    return {};
  }

  void handle(const json& event) {
    const std::string method = event.value("method", "");
    const json& params = event.contains("params") ? event["params"] : json::object();
    if (method == "Page.javascriptDialogOpening") {
      talk_.post("Page.handleJavaScriptDialog", {{"accept", false}});
    } else if (method == "Network.responseReceived" && params.value("type", "") == "Document") {
      if (params.contains("response") && params["response"].contains("status")) {
        events_.document_status[params.value("loaderId", "")] = params["response"]["status"].get<int>();
      }
    } else if (method == "Page.lifecycleEvent" && params.value("name", "") == "load") {
      if (main_frame_.empty() || params.value("frameId", "") == main_frame_) {
        events_.loaded.insert(params.value("loaderId", ""));
      }
    } else if (method == "Inspector.targetCrashed") {
      events_.crashed = true;
    }
  }

  // Closes the render's page; false when the browser did not answer.
  bool close_page() {
    Stage stage("Controller creation", settings_.page_limit);
    auto closed = talk_.call("Target.closeTarget", {{"targetId", target_}}, stage.deadline, false);
    return closed.outcome == Conversation::Outcome::Answered;
  }

  const WebRendererSettings& settings_;
  const WebRenderRequest& request_;
  Conversation talk_;
  std::string target_;
  std::string main_frame_;
  PageEvents events_;
};

class ChromiumRenderer final : public WebPageRenderer {
 public:
  explicit ChromiumRenderer(WebRendererSettings settings)
      : settings_(std::move(settings)),
        browser_([this] { return start(); }, [](DevToolsBrowser& browser) { return browser.usable(); },
                 settings_.idle_limit) {}

  Status render(const WebRenderRequest& request) override {
    if (!find_headless_browser(settings_.browser)) return Err(std::string(kNotInstalled));
    auto use = browser_.use();
    if (!use) return Err(use.error());
    RenderOutcome outcome = PageRender(**use, settings_, request).run();
    if (outcome.browser_unknown) {
      (*use)->abandon();
      browser_.discard(use->helper());
    }
    return outcome.status;
  }

  void close() override { browser_.drop_now(); }

  std::optional<int> browserProcess() const override {
    std::shared_ptr<DevToolsBrowser> latest;
    {
      std::lock_guard lock(mutex_);
      latest = latest_.lock();
    }
    if (!latest || !latest->usable()) return std::nullopt;
    return latest->pid();
  }

 private:
  Result<std::shared_ptr<DevToolsBrowser>> start() {
    auto program = find_headless_browser(settings_.browser);
    if (!program) return Err(std::string(kNotInstalled));
    std::string error;
    if (!create_private_directories(settings_.user_data_dir, &error)) {
      return Err("Failed to create Chromium user data folder: " + error);
    }
    if (!settings_.temporary_dir.empty() && !create_private_directories(settings_.temporary_dir, &error)) {
      return Err("Failed to create Chromium temporary folder: " + error);
    }
    auto started = launch_browser(*program, settings_.user_data_dir, settings_.temporary_dir, settings_.start_limit);
    if (started) {
      std::lock_guard lock(mutex_);
      latest_ = *started;
    }
    return started;
  }

  const WebRendererSettings settings_;
  mutable std::mutex mutex_;
  std::weak_ptr<DevToolsBrowser> latest_;  // guarded by mutex_: the browser started last
  KeptWarm<DevToolsBrowser> browser_;      // last: its idle thread may drop a browser until it goes
};

}  // namespace

std::shared_ptr<WebPageRenderer> WebPageRenderer::create(WebRendererSettings settings) {
  return std::make_shared<ChromiumRenderer>(std::move(settings));
}

}  // namespace quireline
