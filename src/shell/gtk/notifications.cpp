#include "shell/gtk/dbus_services.h"

namespace varnok::shell::gtk {

namespace {

// Placeholder until the session-bus notification service lands.
class PlaceholderNotifications final : public NotificationService {
public:
    Status<> post(const NotificationRecord&) override {
        return Status<>::failure("no notification service");
    }
    void add_activation_listener(ActivationListener) override {}
};

} // namespace

std::unique_ptr<NotificationService> make_dbus_notifications(Core&) {
    return std::make_unique<PlaceholderNotifications>();
}

} // namespace varnok::shell::gtk
