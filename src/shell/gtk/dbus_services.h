#pragma once

// The desktop services that live on the session bus: the tray (StatusNotifierItem with a dbusmenu
// menu) and desktop notifications (org.freedesktop.Notifications).

#include "shell/core.h"

#include <memory>

namespace varnok::shell::gtk {

// Both are created on the main thread after gtk_init; `core` outlives them.
std::unique_ptr<TrayService> make_sni_tray(Core& core);
std::unique_ptr<NotificationService> make_dbus_notifications(Core& core);

} // namespace varnok::shell::gtk
