// A file manager for tests: owns org.freedesktop.FileManager1 and records each ShowItems call as
// {"event":"show-items","uris":[…],"startup_id":…}; ShowFolders and ShowItemProperties are recorded
// the same way under their names. Output also {"event":"ready"}. Takes no commands; a test ends it by
// closing its input.

#include "peer_common.h"

using namespace varnok::test_peers;

namespace {

constexpr const char* kPath = "/org/freedesktop/FileManager1";

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/></method>
    <method name="ShowItems"><arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/></method>
  </interface>
</node>)";

void on_method(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* iter = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &startup_id);
    Json uris = Json::array();
    const gchar* uri = nullptr;
    while (g_variant_iter_next(iter, "&s", &uri))
        uris.push_back(uri);
    g_variant_iter_free(iter);
    std::string event = method;
    event = event == "ShowItems" ? "show-items" : event == "ShowFolders" ? "show-folders" : "show-properties";
    Json line{{"event", event}, {"uris", uris}, {"startup_id", startup_id}};
    // The answer is on the bus before the test hears of the call: a test that then ends this peer
    // never turns an answered call into a failed one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    emit_line(line);
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    emit_line(Json{{"event", "ready"}});
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
    emit_line(Json{{"event", "error"}, {"error", "cannot own org.freedesktop.FileManager1"}});
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

} // namespace

int main() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        emit_line(Json{{"event", "error"}, {"error", take_error(error)}});
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                 &on_acquired, &on_lost, loop, nullptr);
    CommandReader reader(loop, [](const Json& command) { return reply_error(command, "unknown command"); });
    g_main_loop_run(loop);
    return 0;
}
