// The icon through GTK 3's status icon: the XEmbed system-tray protocol of X11 desktops, which
// reports the left button's release, double clicks and the right button as they happen.
//
// Built as a module of its own (lumaquill-tray.so) that the agent loads only when there is a
// display: GTK and the X11 libraries cost several MiB of memory as soon as they are mapped, and
// the agent must still run where they are not installed.
#include "platform/tray_icon.h"

// The status icon is deprecated in GTK 3 but kept and working; it is the only GTK tray API.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace lumaquill::platform {
namespace {

class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(TrayIconLook look, TrayIconEvents events) : look_(std::move(look)), events_(std::move(events)) {}

  ~GtkTrayIcon() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(stop_mutex_);
      stop_requested_ = true;
    }
    // Dispatched by the icon's loop once it runs; a thread that stops before its loop (no
    // display, or it saw the request) never dispatches it, so it is removed here after the join.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, &GtkTrayIcon::quit_loop, this, nullptr);
    g_source_attach(quit, nullptr);
    thread_.join();
    g_source_destroy(quit);
    g_source_unref(quit);
  }

  // Returns at once: connecting to the display and loading GTK happen on the icon's thread,
  // so they never hold up the rest of start-up.
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  std::optional<ScreenArea> embedded_area() override {
    if (!running_.load()) return std::nullopt;
    struct Query {
      GtkTrayIcon* self;
      std::promise<std::optional<ScreenArea>> answer;
    } query{this, {}};
    auto answer = query.answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* q = static_cast<Query*>(data);
          std::optional<ScreenArea> area;
          GdkRectangle rect{};
          if (q->self->icon_ && gtk_status_icon_is_embedded(q->self->icon_) &&
              gtk_status_icon_get_geometry(q->self->icon_, nullptr, &rect, nullptr)) {
            area = ScreenArea{rect.x, rect.y, rect.width, rect.height};
          }
          q->answer.set_value(area);
          return G_SOURCE_REMOVE;
        },
        &query);
    return answer.get();
  }

 private:
  void run() {
    static std::once_flag before_gtk_init;
    std::call_once(before_gtk_init, [] {
      // Only the X11 backend has a system tray; under Wayland it goes through XWayland.
      gdk_set_allowed_backends("x11");
      // GTK would otherwise switch the whole process to the user's locale, and with it the
      // decimal separator of every number the agent writes or reads.
      gtk_disable_setlocale();
    });
    if (!gtk_init_check(nullptr, nullptr)) return;
    // The loop owns the default context from here to the end of the thread.
    g_main_context_acquire(nullptr);
    loop_ = g_main_loop_new(nullptr, FALSE);
    GdkPixbuf* picture = gdk_pixbuf_new_from_data(look_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, look_.width,
                                                  look_.height, look_.width * 4, nullptr, nullptr);
    icon_ = gtk_status_icon_new_from_pixbuf(picture);
    g_object_unref(picture);
    gtk_status_icon_set_name(icon_, "lumaquill");
    gtk_status_icon_set_title(icon_, "Lumaquill");
    gtk_status_icon_set_tooltip_text(icon_, look_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTrayIcon::on_press), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkTrayIcon::on_release), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    running_.store(true);

    bool stop_requested;
    {
      std::lock_guard lock(stop_mutex_);
      stop_requested = stop_requested_;
    }
    // A request that comes after this check is answered by the quit source in the loop.
    if (!stop_requested) g_main_loop_run(loop_);

    running_.store(false);
    gtk_status_icon_set_visible(icon_, FALSE);
    if (menu_) gtk_widget_destroy(menu_);
    g_object_unref(icon_);
    icon_ = nullptr;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_release(nullptr);
  }

  static gboolean quit_loop(gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (self->loop_) g_main_loop_quit(self->loop_);
    return G_SOURCE_REMOVE;
  }

  // Presses are consumed here so that GTK's own "activate" (on every press) and "popup-menu"
  // do not run; the actions follow the releases, as the desktop's other tray icons do.
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (event->button == 1 && event->type == GDK_2BUTTON_PRESS && self->events_.left_double_click) {
      self->events_.left_double_click();
    }
    return event->button == 1 || event->button == 3;
  }

  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (event->button == 1) {
      if (self->events_.left_button_up) self->events_.left_button_up();
      return TRUE;
    }
    if (event->button == 3) {
      self->show_menu(event);
      return TRUE;
    }
    return FALSE;
  }

  void show_menu(GdkEventButton* event) {
    if (!menu_) {
      std::string text = events_.exit_item_text ? events_.exit_item_text() : std::string("Exit");
      menu_ = gtk_menu_new();
      GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
      g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayIcon::on_exit_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show_all(menu_);
    }
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), reinterpret_cast<GdkEvent*>(event));
  }

  static void on_exit_item(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (self->events_.exit_item_chosen) self->events_.exit_item_chosen();
  }

  const TrayIconLook look_;
  const TrayIconEvents events_;
  std::thread thread_;
  std::atomic<bool> running_{false};  // the loop's context is held by the icon's thread
  std::mutex stop_mutex_;
  bool stop_requested_ = false;  // guarded by stop_mutex_
  // Touched only on the icon's thread (and read there on behalf of embedded_area).
  GMainLoop* loop_ = nullptr;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

}  // namespace lumaquill::platform

// The module's one entry; the agent's loader owns the returned icon.
extern "C" __attribute__((visibility("default"))) lumaquill::platform::TrayIcon* lumaquill_tray_icon_start(
    lumaquill::platform::TrayIconLook* look, lumaquill::platform::TrayIconEvents* events) {
  auto icon = std::make_unique<lumaquill::platform::GtkTrayIcon>(std::move(*look), std::move(*events));
  icon->start();
  return icon.release();
}
