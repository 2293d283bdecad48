/*
 * Puts the program on the session bus as an org.freedesktop.Application object, through which the
 * desktop activates it, hands it addresses or reports a clicked notification. start() queues the
 * launch addresses, then connects, registers the object and asks for the name, stopping at the
 * first of these steps that fails. Calls arrive in on_method_call, and method_call turns them into
 * Opened or Reopen run events or passes them to the notification service.
 */
#include "shell/gtk/application.h"
#include "shell/gtk/dbus_services.h"

#include <gio/gio.h>

#include <optional>

namespace varnok::shell::gtk {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";

// GDBus checks each call's arguments against these signatures and answers InvalidArgs itself.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="ActivateAction">
      <arg type="s" name="action_name" direction="in"/>
      <arg type="av" name="parameter" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)";

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process: the interface info returned below belongs
    // to this node.
    static GDBusNodeInfo* node = [] {
        GError* error = nullptr;
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        // g_error ends the process, so the lookup never sees a null node.
        if (parsed == nullptr)
            g_error("the application interface does not parse: %s", error->message);
        return parsed;
    }();
    return g_dbus_node_info_lookup_interface(node, kInterface);
}

void invalid_args(GDBusMethodInvocation* invocation, const std::string& message) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                               message.c_str());
}

} // namespace

// Dots become slashes and hyphens underscores: `org.example.my-app` gives `/org/example/my_app`.
// Other characters pass unchanged, so they must already be valid in an object path.
std::string application_object_path(const std::string& identifier) {
    std::string path = "/" + identifier;
    for (char& c : path) {
        if (c == '.')
            c = '/';
        else if (c == '-')
            c = '_';
    }
    return path;
}

ApplicationService::ApplicationService(GtkBackend& backend, std::vector<std::string> launch_addresses)
    : m_backend(backend), m_launch_addresses(std::move(launch_addresses)) {}

// Undoes start() in reverse, skipping steps it never reached. The object must be unregistered
// because its registration holds a raw `this`.
ApplicationService::~ApplicationService() {
    if (m_name)
        g_bus_unown_name(m_name);
    if (m_registration)
        g_dbus_connection_unregister_object(m_bus, m_registration);
    if (m_bus)
        g_object_unref(m_bus);
}

void ApplicationService::start() {
    // A held connection means start() has already run. After a failed connection it may run again,
    // but the launch addresses were moved out and are not reported twice.
    if (m_bus)
        return;
    // From the loop, after it is ready, as every other report. What becomes of addresses that come
    // before a page can listen is the program's business.
    if (!m_launch_addresses.empty())
        m_backend.dispatch([backend = m_backend.weak_from_this(), urls = std::move(m_launch_addresses)] {
            // The job may outlive the backend or the core, so it holds the backend weakly and
            // drops the addresses when either is gone.
            auto live = backend.lock();
            if (auto core = live ? live->core() : nullptr)
                core->run_event(RunEvent{.kind = RunEvent::Kind::Opened, .urls = urls});
        });
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (m_bus == nullptr)
        return;
    const std::string identifier = m_backend.core()->config().identifier;
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    m_registration = g_dbus_connection_register_object(m_bus, application_object_path(identifier).c_str(),
                                                       interface_info(), &vtable, this, nullptr, nullptr);
    // Zero means the registration failed; the name is then not requested, since no object would
    // answer behind it.
    if (m_registration == 0)
        return;
    // The object is there before the name: a call queued by the bus for the name finds it.
    m_name = g_bus_own_name_on_connection(m_bus, identifier.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          nullptr, nullptr, nullptr, nullptr);
}

void ApplicationService::report(std::vector<std::string> addresses) {
    RunEvent event{.kind = RunEvent::Kind::Opened};
    event.urls = std::move(addresses);
    if (auto core = m_backend.core())
        core->run_event(event);
}

void ApplicationService::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* method_name, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer self) {
    // An exception must not unwind into GLib's C frames, so it becomes the call's error reply.
    try {
        static_cast<ApplicationService*>(self)->method_call(method_name, parameters, invocation);
    } catch (const std::exception& error) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   error.what());
    }
}

// Each path answers the invocation exactly once, because the answer also gives up the reference to
// it.
void ApplicationService::method_call(const std::string& method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation) {
    if (!m_backend.loop_running()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the program is ending");
        return;
    }
    if (method == "ActivateAction") {
        gchar* name = nullptr;
        GVariant* parameter = nullptr;
        GVariant* platform_data = nullptr;
        // The `@` formats hand out the values unopened, as references to release below; `s` gives
        // a copy to free.
        g_variant_get(parameters, "(s@av@a{sv})", &name, &parameter, &platform_data);
        const std::string action = name;
        g_free(name);
        // The desktop's way back from a click on a notification posted through org.gtk.Notifications.
        std::string error;
        auto outcome = m_backend.notifications_on_bus().activate_action(action, parameter, platform_data, &error);
        g_variant_unref(parameter);
        g_variant_unref(platform_data);
        if (outcome == DesktopNotifications::ActionOutcome::Done) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (outcome == DesktopNotifications::ActionOutcome::InvalidArgs) {
            invalid_args(invocation, error);
        } else {
            const std::string message = "no action `" + action + "`: the program has no such action";
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       message.c_str());
        }
        return;
    }
    // Open carries (as, a{sv}), so its platform data is child 1; Activate carries only (a{sv}),
    // child 0.
    GVariant* platform_data = g_variant_get_child_value(parameters, method == "Open" ? 1 : 0);
    std::string error;
    const std::optional<std::string> token = platform_data_token(platform_data, &error);
    g_variant_unref(platform_data);
    // Checked before anything is reported, so bad platform data refuses an Open too, although only
    // Activate uses the token.
    if (!error.empty()) {
        invalid_args(invocation, error);
        return;
    }

    if (method == "Open") {
        gsize count = 0;
        GVariant* uris = g_variant_get_child_value(parameters, 0);
        // Only the array is allocated here; the strings belong to `uris`, so they are copied
        // before either is released.
        const gchar** list = g_variant_get_strv(uris, &count);
        std::vector<std::string> addresses(list, list + count);
        g_free(list);
        g_variant_unref(uris);
        // An empty array still matches the signature `as`, so GDBus lets it through.
        if (addresses.empty()) {
            invalid_args(invocation, "Open needs at least one address");
            return;
        }
        // Opening addresses leaves the window where it is: what to do with them is the page's business.
        report(std::move(addresses));
    } else {
        // Activate: the desktop's way to start the program again, so it is handled as a second launch.
        if (token)
            m_backend.set_activation_token(*token);
        // The token is stored first, so that it is there if handling this event brings a window
        // forward.
        m_backend.core()->run_event(RunEvent{.kind = RunEvent::Kind::Reopen});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

} // namespace varnok::shell::gtk
