#include "platform/single_instance.h"

#include <windows.h>

#include <thread>

#include "quireline_ext/platform/environment.h"
#include "quireline_ext/platform/windows/wide_text.h"

// One agent per logon session: the named mutex "Local\Lumaquill", held for the agent's whole
// life (the system releases it when the process ends, however it ends), and the auto-reset
// event "Local\Lumaquill_Open" that a later start signals to have the page opened. The "Local"
// namespace is per logon session, so the folder the portable code passes is not needed here.
//
// The first agent opens the event together with the mutex, before its waiter runs: a named
// object lives only while a handle to it is open, so a later start that signalled an event
// nobody else held would have its signal vanish with its own exit.
namespace lumaquill::platform {
namespace {

using quireline::Err;
using quireline::windows::last_error_message;

constexpr const wchar_t* kMutexName = L"Local\\Lumaquill";
constexpr const wchar_t* kOpenEventName = L"Local\\Lumaquill_Open";

// The open-page event: default security, auto-reset, not signalled. Opens it when it exists.
HANDLE create_open_event() { return ::CreateEventW(nullptr, FALSE, FALSE, kOpenEventName); }

class MutexInstanceLock final : public InstanceLock {
 public:
  MutexInstanceLock(HANDLE mutex, HANDLE open_event) : mutex_(mutex), open_event_(open_event) {}

  ~MutexInstanceLock() override {
    if (waiter_.joinable()) {
      ::SetEvent(stop_);
      waiter_.join();
    }
    if (stop_ != nullptr) ::CloseHandle(stop_);
    ::CloseHandle(open_event_);
    ::CloseHandle(mutex_);
  }

  quireline::Status start_waiter(std::function<void()> on_knock) override {
    if (waiter_.joinable()) return Err("the open-page waiter runs already");
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr) return Err("CreateEventW failed: " + last_error_message());
    // A signal given before this point stays set in the event and is served at once.
    waiter_ = std::thread([this, on_knock = std::move(on_knock)] {
      const HANDLE waited[] = {stop_, open_event_};
      while (::WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) on_knock();
    });
    return {};
  }

 private:
  const HANDLE mutex_;
  const HANDLE open_event_;
  HANDLE stop_ = nullptr;  // set once by start_waiter, before the thread starts
  std::thread waiter_;
};

}  // namespace

quireline::Result<std::filesystem::path> instance_directory() { return quireline::temp_directory(); }

quireline::Result<std::unique_ptr<InstanceLock>> try_take_instance_lock(const std::filesystem::path&) {
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
  DWORD error = ::GetLastError();
  if (mutex == nullptr) return Err("CreateMutexW failed: " + quireline::windows::system_message(error));
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return std::unique_ptr<InstanceLock>();
  }
  HANDLE open_event = create_open_event();
  if (open_event == nullptr) {
    std::string message = last_error_message();
    ::CloseHandle(mutex);
    return Err("CreateEventW failed: " + message);
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<MutexInstanceLock>(mutex, open_event));
}

quireline::Status knock(const std::filesystem::path&) {
  // Creates the event when the running agent has not made it yet: its waiter finds it set.
  HANDLE event = create_open_event();
  if (event == nullptr) return Err("CreateEventW failed: " + last_error_message());
  ::SetEvent(event);
  ::CloseHandle(event);
  return {};
}

}  // namespace lumaquill::platform
