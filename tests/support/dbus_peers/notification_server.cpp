// A desktop notification server for tests: owns org.freedesktop.Notifications, records every Notify
// call and emits ActionInvoked / NotificationClosed on command.
//
// Options: --markup announces "body-markup" among its capabilities; --refuse TEXT answers every
// Notify with an error carrying TEXT; --hang answers no GetCapabilities or Notify call at all until
// told otherwise, and records each as {"event":"hung","method":…}.
// --gtk also owns org.gtk.Notifications, as GNOME's shell does: AddNotification records
//   {"event":"gtk-notify","app_id":…,"id":…,"notification":{key: printed value}}, and a click calls
//   the application's org.freedesktop.Application.ActivateAction as the shell does;
//   --gtk-refuse answers AddNotification as the shell does for an application it does not know.
// Output (JSON lines): {"event":"ready"}; {"event":"capabilities"} for each GetCapabilities;
//   {"event":"notify","id":…,"app_name":…,"replaces_id":…,"app_icon":…,"summary":…,"body":…,
//    "actions":[…],"hints":{…},"expire_timeout":…}; {"event":"close-requested","id":…}.
// Commands (JSON lines; "seq" is echoed in the reply):
//   {"cmd":"invoke","id":N,"action":"default"}   emits ActionInvoked(N, action); with "token":T,
//                                                ActivationToken(N, T) just before it
//   {"cmd":"close","id":N,"reason":2}            emits NotificationClosed(N, reason)
//   {"cmd":"refuse","text":…} / {"cmd":"refuse","text":null}
//   {"cmd":"hang","on":true|false}               stops or resumes answering
//   {"cmd":"notifications"}                      the live notifications
//   {"cmd":"gtk-click","id":"…"}                 clicks the org.gtk.Notifications notification of
//                                                that id: ActivateAction(default action without
//                                                "app.", [target], platform data) on the app's bus
//                                                name; with "token":T, the platform data carries it
//                                                as "activation-token" and "desktop-startup-id"

#include "peer_common.h"

#include <cstring>
#include <map>
#include <vector>

using namespace varnok::test_peers;

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kGtkXml = R"(<node>
  <interface name="org.gtk.Notifications">
    <method name="AddNotification">
      <arg name="app_id" type="s" direction="in"/><arg name="id" type="s" direction="in"/>
      <arg name="notification" type="a{sv}" direction="in"/>
    </method>
    <method name="RemoveNotification">
      <arg name="app_id" type="s" direction="in"/><arg name="id" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

struct GtkNotification {
    std::string app_id;
    GVariant* notification = nullptr; // owned
};

GDBusConnection* g_bus = nullptr;
bool g_gtk = false, g_gtk_refuse = false;
int g_names_to_own = 1;
std::map<std::string, GtkNotification> g_gtk_live; // by id
bool g_markup = false;
std::optional<std::string> g_refusal;
uint32_t g_next_id = 1;
std::map<uint32_t, Json> g_live;
bool g_hang = false;
std::vector<GDBusMethodInvocation*> g_unanswered; // kept, so that the caller waits for its timeout

void emit_closed(uint32_t id, uint32_t reason) {
    g_live.erase(id);
    g_dbus_connection_emit_signal(g_bus, nullptr, kPath, kInterface, "NotificationClosed",
                                  g_variant_new("(uu)", id, reason), nullptr);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string name(method);
    if (g_hang && (name == "GetCapabilities" || name == "Notify")) {
        g_unanswered.push_back(invocation);
        emit_line(Json{{"event", "hung"}, {"method", name}});
        return;
    }
    if (name == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "actions");
        g_variant_builder_add(&caps, "s", "body");
        if (g_markup)
            g_variant_builder_add(&caps, "s", "body-markup");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        emit_line(Json{{"event", "capabilities"}});
        return;
    }
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "varnok-test-notifications", "varnok", "1", "1.2"));
        return;
    }
    if (name == "CloseNotification") {
        uint32_t id = 0;
        g_variant_get(parameters, "(u)", &id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        emit_line(Json{{"event", "close-requested"}, {"id", id}});
        if (g_live.count(id))
            emit_closed(id, 3);
        return;
    }
    // Notify
    const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    gint32 expire = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body,
                  &actions, &hints, &expire);
    Json action_list = Json::array();
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action))
        action_list.push_back(action);
    g_variant_iter_free(actions);
    Json hint_map = Json::object();
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, hints);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* printed = g_variant_print(value, FALSE);
        hint_map[key] = printed;
        g_free(printed);
        g_variant_unref(value);
    }
    g_variant_unref(hints);

    if (g_refusal) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                   g_refusal->c_str());
        emit_line(Json{{"event", "refused"}, {"summary", summary}});
        return;
    }
    // As the protocol says: a replaced notification keeps its id.
    uint32_t id = replaces != 0 && g_live.count(replaces) ? replaces : g_next_id++;
    Json record{{"event", "notify"},    {"id", id},
                {"app_name", app_name}, {"replaces_id", replaces},
                {"app_icon", app_icon}, {"summary", summary},
                {"body", body},         {"actions", action_list},
                {"hints", hint_map},    {"expire_timeout", expire}};
    g_live[id] = record;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    emit_line(record);
}

void on_gtk_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar *app_id = nullptr, *id = nullptr;
    if (std::string_view(method) == "RemoveNotification") {
        g_variant_get(parameters, "(&s&s)", &app_id, &id);
        if (auto found = g_gtk_live.find(id); found != g_gtk_live.end()) {
            g_variant_unref(found->second.notification);
            g_gtk_live.erase(found);
        }
        emit_line(Json{{"event", "gtk-remove"}, {"app_id", app_id}, {"id", id}});
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    GVariant* notification = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &app_id, &id, &notification);
    if (g_gtk_refuse) {
        emit_line(Json{{"event", "gtk-refused"}, {"app_id", app_id}, {"id", id}});
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gtk.Notifications.InvalidApp",
                                                   (std::string("The app by ID \"") + app_id +
                                                    "\" could not be found")
                                                       .c_str());
        g_variant_unref(notification);
        return;
    }
    Json fields = Json::object();
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, notification);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* printed = g_variant_print(value, TRUE);
        fields[key] = printed;
        g_free(printed);
        g_variant_unref(value);
    }
    if (auto found = g_gtk_live.find(id); found != g_gtk_live.end())
        g_variant_unref(found->second.notification);
    g_gtk_live[id] = GtkNotification{app_id, notification};
    emit_line(Json{{"event", "gtk-notify"}, {"app_id", app_id}, {"id", id}, {"notification", fields}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// As the shell does: the default action without its "app." on the application's own object.
Json gtk_click(const Json& command) {
    auto found = g_gtk_live.find(command.value("id", ""));
    if (found == g_gtk_live.end())
        return reply_error(command, "no such notification");
    GtkNotification clicked = found->second;
    g_gtk_live.erase(found);
    const gchar* action = nullptr;
    GVariant* target = g_variant_lookup_value(clicked.notification, "default-action-target", nullptr);
    g_variant_lookup(clicked.notification, "default-action", "&s", &action);
    std::string name = action ? action : "";
    g_variant_unref(clicked.notification);
    if (name.rfind("app.", 0) != 0) {
        if (target)
            g_variant_unref(target);
        return reply_error(command, "the default action is no application action: " + name);
    }
    GVariantBuilder parameter;
    g_variant_builder_init(&parameter, G_VARIANT_TYPE("av"));
    if (target) {
        g_variant_builder_add(&parameter, "v", target);
        g_variant_unref(target);
    }
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    if (command.contains("token")) {
        const std::string token = command.value("token", "");
        g_variant_builder_add(&platform, "{sv}", "activation-token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&platform, "{sv}", "desktop-startup-id", g_variant_new_string(token.c_str()));
    }
    std::string path = "/" + clicked.app_id;
    for (char& c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, clicked.app_id.c_str(), path.c_str(), "org.freedesktop.Application", "ActivateAction",
        g_variant_new("(s@ava{sv})", name.c_str() + 4, g_variant_builder_end(&parameter), &platform), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply)
        return reply_error(command, take_error(error));
    g_variant_unref(reply);
    return reply_ok(command);
}

Json handle(const Json& command) {
    std::string name = command.value("cmd", "");
    if (name == "gtk-click")
        return gtk_click(command);
    if (name == "invoke") {
        uint32_t id = command.value("id", 0u);
        std::string action = command.value("action", "default");
        if (command.contains("token"))
            g_dbus_connection_emit_signal(g_bus, nullptr, kPath, kInterface, "ActivationToken",
                                          g_variant_new("(us)", id, command.value("token", "").c_str()),
                                          nullptr);
        g_dbus_connection_emit_signal(g_bus, nullptr, kPath, kInterface, "ActionInvoked",
                                      g_variant_new("(us)", id, action.c_str()), nullptr);
        g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
        return reply_ok(command);
    }
    if (name == "close") {
        emit_closed(command.value("id", 0u), command.value("reason", 2u));
        g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
        return reply_ok(command);
    }
    if (name == "refuse") {
        if (command.contains("text") && command["text"].is_string())
            g_refusal = command["text"].get<std::string>();
        else
            g_refusal.reset();
        return reply_ok(command);
    }
    if (name == "hang") {
        g_hang = command.value("on", true);
        return reply_ok(command);
    }
    if (name == "notifications") {
        Json list = Json::array();
        for (auto& [id, record] : g_live)
            list.push_back(record);
        return reply_ok(command, list);
    }
    return reply_error(command, "unknown command");
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    if (--g_names_to_own == 0)
        emit_line(Json{{"event", "ready"}});
}

void on_lost(GDBusConnection*, const gchar* name, gpointer loop) {
    emit_line(Json{{"event", "error"}, {"error", std::string("cannot own ") + name}});
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--markup") == 0)
            g_markup = true;
        else if (std::strcmp(argv[i], "--hang") == 0)
            g_hang = true;
        else if (std::strcmp(argv[i], "--refuse") == 0 && i + 1 < argc)
            g_refusal = argv[++i];
        else if (std::strcmp(argv[i], "--gtk") == 0)
            g_gtk = true;
        else if (std::strcmp(argv[i], "--gtk-refuse") == 0)
            g_gtk = g_gtk_refuse = true;
    }
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        emit_line(Json{{"event", "error"}, {"error", take_error(error)}});
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(g_bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    if (g_gtk) {
        ++g_names_to_own;
        GDBusNodeInfo* gtk_node = g_dbus_node_info_new_for_xml(kGtkXml, nullptr);
        static const GDBusInterfaceVTable gtk_vtable = {&on_gtk_method, nullptr, nullptr, {}};
        g_dbus_connection_register_object(g_bus, "/org/gtk/Notifications", gtk_node->interfaces[0], &gtk_vtable,
                                          nullptr, nullptr, nullptr);
        g_bus_own_name_on_connection(g_bus, "org.gtk.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     &on_acquired, &on_lost, loop, nullptr);
    }
    g_bus_own_name_on_connection(g_bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 &on_acquired, &on_lost, loop, nullptr);
    CommandReader reader(loop, &handle);
    g_main_loop_run(loop);
    return 0;
}
