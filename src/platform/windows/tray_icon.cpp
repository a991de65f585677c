// The notification-area icon with Shell_NotifyIconW. A hidden window of its own class on the
// icon's thread receives the icon's callback messages; a right click shows a popup menu with the
// one item.
#include "platform/tray_icon.h"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quireline_ext/platform/windows/wide_text.h"

namespace lumaquill::platform {
namespace {

// Messages from WM_APP up are left to applications, so this one cannot collide with a system
// message reaching the window.
constexpr UINT kCallbackMessage = WM_APP + 1;
// The shell knows the icon by its window and this number, so adding, locating and deleting must
// all pass the same pair.
constexpr UINT kIconId = 1;
// Must not be 0, which TrackPopupMenu returns when the menu closes without a choice.
constexpr UINT kExitCommand = 1;
constexpr const wchar_t* kWindowClass = L"LumaquillTrayWindow";

// An icon from straight-alpha RGBA rows: a top-down 32-bit BGRA colour bitmap carries the
// alpha; the mask is required but unused for 32-bit icons.
HICON icon_from_rgba(const TrayIconLook& look) {
  // Guards the copy loop below against reading past the pixels: a 16 by 16 look needs 1024 bytes,
  // and with fewer the stock application icon is used.
  if (look.width <= 0 || look.height <= 0 ||
      look.rgba.size() < static_cast<std::size_t>(look.width) * static_cast<std::size_t>(look.height) * 4) {
    return ::LoadIconW(nullptr, IDI_APPLICATION);
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = look.width;
  // A negative height makes the bitmap top-down, so row 0 is the top row as in look.rgba; a
  // positive one would turn the picture upside down.
  header.bV5Height = -look.height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return ::LoadIconW(nullptr, IDI_APPLICATION);
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(look.width) * static_cast<std::size_t>(look.height); ++i) {
    // Swaps red and blue: the RGBA bytes 10 20 30 FF become 30 20 10 FF. Rows of 32-bit pixels
    // have no padding, so one running index covers the whole bitmap.
    out[i * 4 + 0] = look.rgba[i * 4 + 2];
    out[i * 4 + 1] = look.rgba[i * 4 + 1];
    out[i * 4 + 2] = look.rgba[i * 4 + 0];
    out[i * 4 + 3] = look.rgba[i * 4 + 3];
  }
  HBITMAP mask = ::CreateBitmap(look.width, look.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps, so they are deleted whether or not it succeeds.
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  ::DeleteObject(mask);
  return icon != nullptr ? icon : ::LoadIconW(nullptr, IDI_APPLICATION);
}

// The window, the icon and the menu live on a thread this object starts, and the callbacks in
// events_ run on that thread. The object must therefore not be destroyed from one of its own
// callbacks: a thread cannot join itself.
class ShellTrayIcon final : public TrayIcon {
 public:
  ShellTrayIcon(TrayIconLook look, TrayIconEvents events) : look_(std::move(look)), events_(std::move(events)) {
    // Started in the body, when the members run() uses are all initialised. The wait ends once the
    // icon has been tried, so after construction thread_id_ is set and the state is kShown or
    // kEnded.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return thread_state_ != ThreadState::kStarting; });
  }

  ~ShellTrayIcon() override {
    DWORD thread_id = 0;
    {
      std::lock_guard lock(mutex_);
      thread_id = thread_id_;
    }
    // WM_QUIT ends the message loop, and run() then removes the icon and destroys the window on
    // the thread that created it. The join keeps the members alive until that is done.
    if (thread_id != 0) ::PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  std::optional<ScreenArea> embedded_area() override {
    HWND window;
    {
      std::lock_guard lock(mutex_);
      if (thread_state_ != ThreadState::kShown) return std::nullopt;
      // The handle is copied under the lock and the shell is asked without it, so a slow shell
      // does not hold up the tray thread at mutex_.
      window = window_;
    }
    NOTIFYICONIDENTIFIER id{};
    id.cbSize = sizeof id;
    id.hWnd = window;
    id.uID = kIconId;
    RECT rect{};
    if (FAILED(::Shell_NotifyIconGetRect(&id, &rect))) return std::nullopt;
    return ScreenArea{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  }

 private:
  enum class ThreadState { kStarting, kShown, kEnded };

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE brings the `this` given to CreateWindowExW. Messages before it find a null
    // pointer and get the default handling, as WM_NCCREATE itself does afterwards, for creation
    // goes on only if it returns TRUE.
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ShellTrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == kCallbackMessage) {
      self->on_icon_message(window, LOWORD(lparam));
      return 0;
    }
    if (self != nullptr && message == self->taskbar_created_) {
      self->add_icon(window);  // the shell restarted: show the icon again
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void on_icon_message(HWND window, UINT event) {
    switch (event) {
      // A double click arrives as up, double click, up, so left_button_up is also called before
      // and after left_double_click.
      case WM_LBUTTONUP:
        if (events_.left_button_up) events_.left_button_up();
        break;
      case WM_LBUTTONDBLCLK:
        if (events_.left_double_click) events_.left_double_click();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu(window);
        break;
      default:
        break;
    }
  }

  void show_menu(HWND window) {
    // The text is asked for when the menu first opens and then kept; an empty answer is asked for
    // again next time.
    if (exit_text_.empty() && events_.exit_item_text) exit_text_ = quireline::windows::to_wide(events_.exit_item_text());
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    ::AppendMenuW(menu, MF_STRING, kExitCommand, exit_text_.c_str());
    POINT at{};
    ::GetCursorPos(&at);
    // The window must be in front, or the menu does not close when the user clicks elsewhere.
    ::SetForegroundWindow(window);
    // TPM_RETURNCMD makes the call wait and return the chosen item's number instead of sending
    // WM_COMMAND, which window_procedure does not handle.
    UINT chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (chosen == kExitCommand && events_.exit_item_chosen) events_.exit_item_chosen();
  }

  bool add_icon(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_;
    std::wstring tip = quireline::windows::to_wide(look_.tooltip);
    // Leaves room for the terminating zero that data{} already put there: a field of 128
    // characters takes 127 of the tip.
    tip.resize(std::min<std::size_t>(tip.size(), std::size(data.szTip) - 1));
    std::copy(tip.begin(), tip.end(), data.szTip);
    return ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }

  void run() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    ::RegisterClassExW(&window_class);  // fails harmlessly when registered by an earlier icon
    // Registered before the window exists, because window_procedure compares incoming messages
    // with it.
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    icon_ = icon_from_rgba(look_);
    // A top-level window that is never shown, not a message-only one: the TaskbarCreated broadcast
    // would not reach the latter.
    HWND window = ::CreateWindowExW(0, kWindowClass, L"Lumaquill", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                    instance, this);
    bool shown = window != nullptr && add_icon(window);
    {
      // Thread id, window and state are published together, before the constructor is woken.
      std::lock_guard lock(mutex_);
      thread_id_ = ::GetCurrentThreadId();
      window_ = window;
      thread_state_ = shown ? ThreadState::kShown : ThreadState::kEnded;
    }
    started_.notify_all();
    if (shown) {
      MSG message;
      // Stops at WM_QUIT (0) and also on an error (-1), which a plain truth test would take for a
      // message.
      while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      NOTIFYICONDATAW data{};
      data.cbSize = sizeof data;
      data.hWnd = window;
      data.uID = kIconId;
      ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
    {
      std::lock_guard lock(mutex_);
      // Set before the window goes, so that embedded_area no longer picks up its handle.
      thread_state_ = ThreadState::kEnded;
    }
    if (window != nullptr) ::DestroyWindow(window);
    ::DestroyIcon(icon_);
  }

  const TrayIconLook look_;
  const TrayIconEvents events_;
  UINT taskbar_created_ = 0;  // tray thread only
  HICON icon_ = nullptr;      // tray thread only
  std::wstring exit_text_;    // tray thread only
  std::mutex mutex_;
  std::condition_variable started_;
  ThreadState thread_state_ = ThreadState::kStarting;  // guarded by mutex_
  DWORD thread_id_ = 0;                                // guarded by mutex_
  HWND window_ = nullptr;                              // guarded by mutex_
  std::thread thread_;
};

}  // namespace

bool tray_icon_supported() { return true; }

// Returns when the icon has been tried, never null: if it could not be shown, embedded_area gives
// nothing.
std::unique_ptr<TrayIcon> start_tray_icon(TrayIconLook look, TrayIconEvents events) {
  return std::make_unique<ShellTrayIcon>(std::move(look), std::move(events));
}

// The shell's icon is part of Windows: there is no module that could fail to load.
std::optional<std::string> tray_icon_problem() { return std::nullopt; }

}  // namespace lumaquill::platform
