#pragma once

// The desktop services that live on the session bus: the tray (StatusNotifierItem with a dbusmenu
// menu) and desktop notifications (org.freedesktop.Notifications).

#include "shell/core.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace varnok::shell::gtk {

// Notifications on the session bus: through org.gtk.Notifications where the desktop has it (GNOME),
// whose clicks come back as the application's ActivateAction with the desktop's activation token,
// and through org.freedesktop.Notifications elsewhere, and where the first refuses the program.
class DesktopNotifications : public NotificationService {
  public:
    // The action a click on a notification posted through org.gtk.Notifications names (without the
    // "app." the desktop strips); its parameter is the notification's id (int32).
    static constexpr const char* kClickAction = "notification-clicked";

    enum class ActionOutcome { NotOurs, Done, InvalidArgs };
    // org.freedesktop.Application.ActivateAction(`action`, `parameter` (av), `platform_data`
    // (a{sv})) as the desktop calls it: a click on one of our notifications reaches the listeners
    // like a click on a body, its platform data's token before it. NotOurs for another action (the
    // caller answers for it); a click on a notification not posted in this run does nothing. Any
    // thread.
    virtual ActionOutcome activate_action(const std::string& action, GVariant* parameter,
                                          GVariant* platform_data, std::string* error) = 0;
};

// The token that lets a window come forward in an application's platform data: Wayland's activation
// token, else X11's startup id. Nothing when neither is there; `error` is set when one is no text.
std::optional<std::string> platform_data_token(GVariant* platform_data, std::string* error);

// Both are created on the main thread after gtk_init, while the core lives; they hold it weakly.
// `activation_token` receives the token the tray's host hands over before a click on the icon.
std::unique_ptr<TrayService> make_sni_tray(const std::weak_ptr<Core>& core,
                                           std::function<void(const std::string&)> activation_token = {});
// `activation_token` receives the token the server sends with a click on a notification's body.
std::unique_ptr<DesktopNotifications>
make_dbus_notifications(const std::weak_ptr<Core>& core,
                        std::function<void(const std::string&)> activation_token = {});

// What the session-bus services take from the shell. The factories above fill it from the core;
// in-process tests fill it themselves, so the services can run without a whole shell.
struct DbusServiceContext {
    std::string product_name; // notification sender name, tray title
    std::string identifier;   // tray item id
    // The shell handed to the tray handlers (main thread); nothing once it has ended, and then the
    // handlers are not called. Without it the handlers get an empty shell.
    std::function<std::optional<Shell>()> app;
    // The .desktop file's name without its suffix, which is also the application's id on the bus
    // (org.gtk.Notifications posts under it); may be empty.
    std::string desktop_entry;
    // What a click on a notification's body is reported as (empty: the desktop's "default"), and the
    // label of that action where the desktop shows one.
    std::string click_action;
    std::string click_label;
    // The desktop's activation token for the window a click brings forward: the notification
    // server's for a click on a notification's body (on a service thread), the tray host's before a
    // click on the icon (main thread).
    std::function<void(const std::string&)> activation_token;
    // The one way onto the main thread (Core::on_main), for the tray's requests from other threads.
    // Without it they are done on the caller's thread.
    std::function<void(std::function<void()>)> on_main;
};

// The tray lives in the default main context: its handlers run on the thread that iterates it.
// Only one tray icon may exist at a time per process (the item's object path is fixed).
std::unique_ptr<TrayService> make_sni_tray(DbusServiceContext context);
// Keeps its own bus connection and worker threads; listeners are called on a thread of the service.
std::unique_ptr<DesktopNotifications> make_dbus_notifications(DbusServiceContext context);

// The body as a server that interprets markup shows it as the same plain text.
std::string escape_notification_markup(const std::string& text);

} // namespace varnok::shell::gtk
