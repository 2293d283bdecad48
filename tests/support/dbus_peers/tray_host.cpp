// A StatusNotifierWatcher with a host, for tests: owns org.kde.StatusNotifierWatcher, accepts item
// registrations, and on command reads an item's properties and menu layout, clicks menu items
// through com.canonical.dbusmenu.Event and activates the item, as a panel would.
//
// Output (JSON lines): {"event":"ready"} once the watcher name is owned;
//   {"event":"registered","service":…,"path":…,"sender":…}; {"event":"unregistered","service":…}.
// Commands (JSON lines; "seq" is echoed in the reply; "item" picks a registration by index, default
// the latest):
//   {"cmd":"items"}  {"cmd":"properties"}  {"cmd":"layout"}
//   {"cmd":"click","label":…} or {"cmd":"click","menu_id":N}
//   {"cmd":"activate","x":0,"y":0}  {"cmd":"secondary-activate"}  {"cmd":"context-menu"}; with
//   "token":T, ProvideXdgActivationToken(T) just before, as a host that has a token does
//   {"cmd":"scroll","delta":1,"orientation":"vertical"}
// Replies: {"reply":cmd,"ok":true,"value":…} or {"reply":cmd,"ok":false,"error":…}.

#include "peer_common.h"

#include <vector>

using namespace varnok::test_peers;

namespace {

// main() registers the object from this description, and GDBus rejects calls that do not fit it,
// which is why on_method() reads "(&s)" unchecked. on_method() takes every method but
// RegisterStatusNotifierHost for an item registration, and on_get_property() answers the item list
// for any name it does not test, so a new member here needs a branch there.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// One registration. Entries are never erased, only marked gone, and layout() and the click command
// also use a copy with another path to address the item's menu object.
struct Item {
    std::string service; // the bus name to call
    std::string path;
    std::string sender;
    // The id from g_bus_watch_name_on_connection, set back to 0 once the watch is removed.
    guint watch = 0;
    bool gone = false;
};

GDBusConnection* g_bus = nullptr;
// Only callbacks and commands in the main loop touch this list, all on one thread, so it needs no
// lock. A blocking call() does not run the main loop, so a pointer from pick() stays valid across
// it.
std::vector<Item> g_items;

// Converts recursively and leaves ownership of `value` with the caller. The order of the tests
// matters: variants are unwrapped first, and byte strings are caught before the container branch,
// which would also accept them as arrays.
Json to_json(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        Json json = to_json(inner);
        g_variant_unref(inner);
        return json;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return bool(g_variant_get_boolean(value));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32))
        return g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        return g_variant_get_uint32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return std::string(g_variant_get_string(value, nullptr));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
        static const char* digits = "0123456789abcdef";
        std::string hex;
        // Each byte gives two digits, the high half first: 0xa7 becomes "a7", from 10 and 7.
        for (gsize i = 0; i < size; ++i) {
            hex += digits[bytes[i] >> 4];
            hex += digits[bytes[i] & 15];
        }
        return hex;
    }
    // Arrays, tuples and dictionary entries all become lists, so a nested dictionary turns into a
    // list of pairs: {'a': 1} gives [["a",1]]. Callers that want an object walk the dictionary
    // themselves.
    if (g_variant_is_container(value)) {
        Json list = Json::array();
        for (gsize i = 0, n = g_variant_n_children(value); i < n; ++i) {
            GVariant* child = g_variant_get_child_value(value, i);
            list.push_back(to_json(child));
            g_variant_unref(child);
        }
        return list;
    }
    // The remaining types are kept as GVariant text with the type written out, so a 64-bit 5
    // becomes "int64 5".
    gchar* text = g_variant_print(value, TRUE);
    Json json = std::string(text);
    g_free(text);
    return json;
}

// "item" counts live registrations only: if the first of three is gone, index 0 picks the second.
// Without "item" the latest live one is taken. On null, `error` holds the reason.
Item* pick(const Json& command, std::string& error) {
    std::vector<Item*> live;
    for (auto& item : g_items)
        if (!item.gone)
            live.push_back(&item);
    if (live.empty()) {
        error = "no item registered";
        return nullptr;
    }
    if (command.contains("item")) {
        size_t index = command["item"].get<size_t>();
        if (index >= live.size()) {
            error = "no such item";
            return nullptr;
        }
        return live[index];
    }
    return live.back();
}

// Blocks for at most 10 seconds. Floating `args` are consumed by the call; the reply belongs to
// the caller, who must unref it. A null `reply_type` accepts a reply of any shape, otherwise a
// mismatch is a failure. On null, `error` holds the text of the failure.
GVariant* call(Item& item, const char* interface, const char* method, GVariant* args, const char* reply_type,
               std::string& error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_bus, item.service.c_str(), item.path.c_str(), interface, method, args,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    if (!reply)
        error = take_error(failure);
    return reply;
}

// `node` has the type (ia{sv}av): id, properties, children. Each child is boxed in a variant and,
// once unboxed, has the same type as `node`, which is what lets the function call itself. The
// properties become keys beside "menu_id".
Json layout_children(GVariant* node) {
    Json items = Json::array();
    GVariant* children = g_variant_get_child_value(node, 2);
    for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        properties = g_variant_get_child_value(child, 1);
        Json item{{"menu_id", id}};
        GVariantIter iter;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_iter_init(&iter, properties);
        // "&s" lends the key from the dictionary, while "v" hands over a new reference that must
        // be released on each round.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            item[key] = to_json(value);
            g_variant_unref(value);
        }
        // An entry without children gets no "children" key at all, rather than an empty list.
        Json nested = layout_children(child);
        if (!nested.empty())
            item["children"] = std::move(nested);
        items.push_back(std::move(item));
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return items;
}

// Asks the item for its Menu property afresh on each call. An empty result means failure, with the
// reason in `error`, and that covers a property that is not an object path.
std::string menu_path(Item& item, std::string& error) {
    GVariant* reply = call(item, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)", error);
    if (!reply)
        return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path =
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    if (path.empty())
        error = "the item has no menu";
    return path;
}

std::optional<Json> layout(Item& item, std::string& error) {
    std::string path = menu_path(item, error);
    if (path.empty())
        return std::nullopt;
    // The menu lives on the same bus name at another path, so a copy of the item with that path
    // lets call() reach it.
    Item menu = item;
    menu.path = path;
    // Panels announce that the menu is about to show; its answer does not matter here.
    std::string ignored;
    if (GVariant* reply =
            call(menu, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), nullptr, ignored))
        g_variant_unref(reply);
    const gchar* no_names[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties. In the reply, child 0 is the revision and child 1 the root node, whose own id
    // and properties are not returned.
    GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))", error);
    if (!reply)
        return std::nullopt;
    GVariant* root = g_variant_get_child_value(reply, 1);
    Json items = layout_children(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return items;
}

Json handle(const Json& command) {
    std::string name = command.value("cmd", "");
    std::string error;
    // Answered before pick(), so that a test gets an empty list, not an error, while nothing is
    // registered. The commands below all need a live item.
    if (name == "items") {
        Json list = Json::array();
        for (auto& item : g_items)
            if (!item.gone)
                list.push_back(Json{{"service", item.service}, {"path", item.path}, {"sender", item.sender}});
        return reply_ok(command, list);
    }
    Item* item = pick(command, error);
    if (!item)
        return reply_error(command, error);

    if (name == "properties") {
        GVariant* reply = call(*item, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})", error);
        if (!reply)
            return reply_error(command, error);
        Json properties = Json::object();
        GVariant* dict = g_variant_get_child_value(reply, 0);
        GVariantIter iter;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_iter_init(&iter, dict);
        // The dictionary is walked here because to_json() would turn it into a list of pairs,
        // while the reply is to be an object keyed by property name.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            properties[key] = to_json(value);
            g_variant_unref(value);
        }
        g_variant_unref(dict);
        g_variant_unref(reply);
        return reply_ok(command, properties);
    }
    if (name == "layout") {
        auto items = layout(*item, error);
        return items ? reply_ok(command, *items) : reply_error(command, error);
    }
    if (name == "click") {
        // -1 stands for no entry chosen yet. With a label, the layout is read anew so that the id
        // is current; only the top level is searched, and if labels repeat, the last one wins.
        int menu_id = command.value("menu_id", -1);
        if (command.contains("label")) {
            auto items = layout(*item, error);
            if (!items)
                return reply_error(command, error);
            for (auto& entry : *items)
                if (entry.value("label", "") == command["label"].get<std::string>())
                    menu_id = entry["menu_id"].get<int>();
            if (menu_id < 0)
                return reply_error(command, "no menu item with that label");
        }
        std::string path = menu_path(*item, error);
        if (path.empty())
            return reply_error(command, error);
        Item menu = *item;
        menu.path = path;
        // The four arguments are the entry's id, the kind of event, unused event data and a
        // timestamp of 0. The reply carries the id that was clicked, which shows a test what its
        // label led to.
        GVariant* reply =
            call(menu, "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", menu_id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
        if (!reply)
            return reply_error(command, error);
        g_variant_unref(reply);
        return reply_ok(command, menu_id);
    }
    // The branches below only choose the method and its arguments; the call itself is shared at
    // the end.
    GVariant* args = nullptr;
    const char* method = nullptr;
    if (name == "activate" || name == "secondary-activate" || name == "context-menu") {
        method = name == "activate"             ? "Activate"
                 : name == "secondary-activate" ? "SecondaryActivate"
                                                : "ContextMenu";
        // The token has to arrive before the method that may use it. If the item refuses it, the
        // command ends here and the method is not called.
        if (command.contains("token")) {
            GVariant* provided =
                call(*item, "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
                     g_variant_new("(s)", command.value("token", "").c_str()), nullptr, error);
            if (!provided)
                return reply_error(command, error);
            g_variant_unref(provided);
        }
        args = g_variant_new("(ii)", command.value("x", 0), command.value("y", 0));
    } else if (name == "scroll") {
        method = "Scroll";
        args = g_variant_new("(is)", command.value("delta", 1),
                             command.value("orientation", "vertical").c_str());
    } else {
        return reply_error(command, "unknown command");
    }
    GVariant* reply = call(*item, "org.kde.StatusNotifierItem", method, args, nullptr, error);
    if (!reply)
        return reply_error(command, error);
    g_variant_unref(reply);
    return reply_ok(command);
}

// Items of one program may share a bus name with different paths, so one callback retires them
// all. Each has a watch of its own; removing it and setting `gone` keeps a second callback from
// reporting the same item again. GDBus also calls this soon after a registration whose name has no
// owner.
void on_item_vanished(GDBusConnection*, const gchar* name, gpointer) {
    for (auto& item : g_items) {
        if (!item.gone && item.service == name) {
            item.gone = true;
            g_bus_unwatch_name(item.watch);
            item.watch = 0;
            emit_line(Json{{"event", "unregistered"}, {"service", item.service}});
            // The signal carries name and path joined, ":1.42" and "/StatusNotifierItem" giving
            // ":1.42/StatusNotifierItem", the same form as in the registration signal and the
            // property.
            g_dbus_connection_emit_signal(g_bus, nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher", "StatusNotifierItemUnregistered",
                                          g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
        }
    }
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string name(method);
    // Nothing is recorded, because IsStatusNotifierHostRegistered is answered with true in any
    // case.
    if (name == "RegisterStatusNotifierHost") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    Item item;
    // Some items register their object path and leave the bus name to the sender.
    if (service[0] == '/') {
        item.service = sender;
        item.path = service;
    } else {
        item.service = service;
        item.path = "/StatusNotifierItem";
    }
    item.sender = sender;
    // A repeated registration succeeds but adds no second entry, watch or signal. Entries that are
    // gone do not count, so a restarted program can register the same name and path again.
    for (auto& known : g_items)
        if (!known.gone && known.service == item.service && known.path == item.path) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            emit_line(Json{{"event", "registered-again"}, {"service", item.service}, {"path", item.path}});
            return;
        }
    // The watch id must be in `item` before it is copied into the list. The callback comes only
    // from the main loop, after this function has returned, so it finds the entry there.
    item.watch = g_bus_watch_name_on_connection(g_bus, item.service.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                nullptr, &on_item_vanished, nullptr, nullptr);
    g_items.push_back(item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(g_bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    emit_line(Json{
        {"event", "registered"}, {"service", item.service}, {"path", item.path}, {"sender", item.sender}});
}

// Gives a new value for each read. The last case, RegisteredStatusNotifierItems, lists the live
// items only.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    std::string name(property);
    if (name == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion")
        return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (auto& item : g_items)
        if (!item.gone)
            g_variant_builder_add(&list, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&list);
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
    emit_line(Json{{"event", "ready"}});
}

// GDBus calls this also when the name could never be had, for example because another watcher owns
// it. Ending the loop ends the peer instead of leaving a test to wait for "ready".
void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
    emit_line(Json{{"event", "error"}, {"error", "cannot own org.kde.StatusNotifierWatcher"}});
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

} // namespace

int main() {
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        emit_line(Json{{"event", "error"}, {"error", take_error(error)}});
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, &on_get_property, nullptr, {}};
    g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // The object is registered first, so a client that sees the name appear finds the object
    // behind it. The callbacks need the running loop, so "ready" cannot be printed before
    // g_main_loop_run().
    g_bus_own_name_on_connection(g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 &on_acquired, &on_lost, loop, nullptr);
    CommandReader reader(loop, &handle);
    g_main_loop_run(loop);
    return 0;
}
