#pragma once

// The desktop services that live on the session bus: the tray (StatusNotifierItem with a dbusmenu
// menu) and desktop notifications (org.freedesktop.Notifications).

#include "shell/core.h"

#include <functional>
#include <memory>
#include <string>

namespace varnok::shell::gtk {

// Both are created on the main thread after gtk_init, while the core lives; they hold it weakly.
std::unique_ptr<TrayService> make_sni_tray(const std::weak_ptr<Core>& core);
// `activation_token` receives the token the server sends with a click on a notification's body.
std::unique_ptr<NotificationService>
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
    std::string desktop_entry; // the .desktop file's name without its suffix; may be empty
    // What a click on a notification's body is reported as (empty: the desktop's "default"), and the
    // label of that action where the desktop shows one.
    std::string click_action;
    std::string click_label;
    // The server's activation token for a click on a notification's body (on a service thread).
    std::function<void(const std::string&)> activation_token;
    // The one way onto the main thread (Core::on_main), for the tray's requests from other threads.
    // Without it they are done on the caller's thread.
    std::function<void(std::function<void()>)> on_main;
};

// The tray lives in the default main context: its handlers run on the thread that iterates it.
// Only one tray icon may exist at a time per process (the item's object path is fixed).
std::unique_ptr<TrayService> make_sni_tray(DbusServiceContext context);
// Keeps its own bus connection and worker threads; listeners are called on a thread of the service.
std::unique_ptr<NotificationService> make_dbus_notifications(DbusServiceContext context);

// The body as a server that interprets markup shows it as the same plain text.
std::string escape_notification_markup(const std::string& text);

} // namespace varnok::shell::gtk
