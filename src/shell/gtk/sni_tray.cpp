// The tray: a StatusNotifierItem on the session bus with its menu served by libdbusmenu-glib.
//
// Everything here lives in the default main context (the GTK main loop): the item's methods, the
// menu's clicks and the watcher's comings and goings are handled on the main thread, and requests
// from other threads are posted there.

#include "shell/gtk/dbus_services.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace varnok::shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Used twice: dbusmenu_server_new() exports the menu here, and the item's Menu property tells
// hosts to look here. The two must agree, or a host finds no menu behind the icon.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach TrayIcon, so on_method()
// sees only methods declared here, with arguments of the declared types. A property added here
// also needs a branch in on_get_property(), or reading it gives an error.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Takes ownership of the error: the message is copied out first, then the error is freed, so the
// caller must not touch it afterwards. A null error, or one without a message, gives "unknown
// error".
std::string error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// One menu entry, wrapping a dbusmenu item that it holds a reference to. The visible state (label,
// enabled, check mark) lives in the dbusmenu properties, which the menu server passes on to the
// host; only the id and whether it is a check item are kept here.
class SniMenuItem final : public MenuItem {
  public:
    SniMenuItem(const MenuItemSpec& spec, std::function<void(std::function<void()>)> on_main)
        : m_id(spec.id), m_check(spec.checked.has_value()), m_on_main(std::move(on_main)),
          m_item(dbusmenu_menuitem_new()) {
        dbusmenu_menuitem_property_set(m_item, DBUSMENU_MENUITEM_PROP_LABEL, spec.label.c_str());
        dbusmenu_menuitem_property_set_bool(m_item, DBUSMENU_MENUITEM_PROP_ENABLED, spec.enabled);
        // Only an entry whose spec carries a checked value, true or false, becomes a check item.
        // One without a value gets no toggle type and stays a plain entry.
        if (m_check) {
            dbusmenu_menuitem_property_set(m_item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                           DBUSMENU_MENUITEM_TOGGLE_CHECK);
            set_state(*spec.checked);
        }
    }
    ~SniMenuItem() override { g_object_unref(m_item); }

    const std::string& id() const override { return m_id; }

    DbusmenuMenuitem* item() const { return m_item; }

  protected:
    bool is_check() const override { return m_check; }
    // Read back from the dbusmenu property rather than from a copy of its own, so a change that
    // show_mark() has posted but that has not run yet does not show here.
    bool shown_mark() const override {
        return dbusmenu_menuitem_property_get_int(m_item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
               DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
    }
    // Sets the mark in one of two ways: at once on the calling thread when `requested` is false,
    // otherwise as a job handed to m_on_main.
    void show_mark(bool checked, bool requested) override {
        if (!requested) {
            set_state(checked);
            return;
        }
        // Through the shell's one way onto the main thread, so the mark keeps its place among the
        // work asked for before it. A job never run lets the item go with it.
        std::shared_ptr<DbusmenuMenuitem> item(DBUSMENU_MENUITEM(g_object_ref(m_item)), g_object_unref);
        // The job captures the dbusmenu item and the new value, not `this`, so it can still run
        // after this SniMenuItem has been destroyed.
        auto job = [item, checked] { set_state(item.get(), checked); };
        // Without a way to the main thread the change is made right here, on the caller's thread.
        if (m_on_main)
            m_on_main(std::move(job));
        else
            job();
    }

  private:
    void set_state(bool checked) { set_state(m_item, checked); }
    // Static so that a posted job can use it without a living SniMenuItem.
    static void set_state(DbusmenuMenuitem* item, bool checked) {
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }

    const std::string m_id;
    const bool m_check;
    const std::function<void(std::function<void()>)> m_on_main;
    DbusmenuMenuitem* m_item;
};

// Process-wide guard for one tray icon at a time. SniTray::create_tray() sets it before it builds
// a TrayIcon, and that icon's destructor clears it, so no TrayIcon may be built without having won
// the flag first.
std::atomic<bool> g_icon_alive{false};
// Counts the bus names handed out in this process and never goes down, so an icon made after an
// earlier one was destroyed still gets a fresh name.
std::atomic<int> g_icon_count{0};

// One registered item: its bus name, exported object, menu and watcher registration.
class TrayIcon {
  public:
    // Only stores its arguments; everything that can fail happens in start(), which can report it.
    // The context is kept by reference and must outlive the icon.
    TrayIcon(const DbusServiceContext& context, TraySpec spec)
        : m_context(context), m_spec(std::move(spec)), m_cancellable(g_cancellable_new()) {}

    // Also cleans up after a start() that stopped halfway: each id or pointer still at zero or
    // null marks a step that was never reached and is skipped. The bus connection is released
    // after the registrations made on it.
    ~TrayIcon() {
        // Ends a registration call still under way. Its callback may run after this destructor,
        // which is why on_registered() is given no pointer to the icon.
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
        if (m_watch_id)
            g_bus_unwatch_name(m_watch_id);
        if (m_owner_id)
            g_bus_unown_name(m_owner_id);
        if (m_object_id)
            g_dbus_connection_unregister_object(m_bus, m_object_id);
        // The caller may still hold these items after the tray is gone. Their handlers carry
        // `this` and have to be dropped, and taking them out of the root clears their parent, so
        // that start() of a later tray accepts them again.
        for (auto& [item, menu_item] : m_items) {
            g_signal_handlers_disconnect_by_data(item, this);
            dbusmenu_menuitem_child_delete(m_root, item);
        }
        if (m_server)
            g_object_unref(m_server);
        if (m_root)
            g_object_unref(m_root);
        if (m_node)
            g_dbus_node_info_unref(m_node);
        if (m_bus)
            g_object_unref(m_bus);
        g_icon_alive = false;
    }

    // Builds the item from the inside out: menu, then exported object, then bus name, then the
    // watch for the watcher. By the time anyone learns the name, the object and its menu are there
    // to be asked. On failure it returns at once and leaves the undoing to the destructor.
    Status<> start() {
        if (m_spec.icon) {
            const auto& icon = *m_spec.icon;
            // Four bytes per pixel: a 16 by 16 image needs 16 * 16 * 4 = 1024 bytes. The zero
            // checks are needed as well, since an empty 0 by 0 image would pass the size
            // comparison with 0 == 0.
            if (icon.rgba.size() != size_t(icon.width) * icon.height * 4 || icon.width == 0 ||
                icon.height == 0)
                return Status<>::failure("tray icon image does not match its size");
        }
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus)
            return Status<>::failure("cannot reach the session bus: " + error_text(error));

        m_root = dbusmenu_menuitem_new();
        for (auto& entry : m_spec.menu) {
            // Only entries made by SniMenuItem carry a dbusmenu item to attach. The cast gives
            // null both for a null entry and for another kind of MenuItem, and either one fails
            // the start.
            auto item = std::dynamic_pointer_cast<SniMenuItem>(entry);
            if (!item)
                return Status<>::failure("menu item \"" + (entry ? entry->id() : std::string()) +
                                         "\" does not belong to this tray");
            // A dbusmenu item has one parent at most. This also catches the same entry listed
            // twice in one menu: its first turn through the loop gave it m_root as parent, so the
            // second one fails here.
            if (dbusmenu_menuitem_get_parent(item->item()))
                return Status<>::failure("menu item \"" + item->id() + "\" is already in a menu");
            dbusmenu_menuitem_child_append(m_root, item->item());
            g_signal_connect(item->item(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(&TrayIcon::on_item), this);
            // Recorded only after it was attached and connected, so the destructor can detach
            // every entry of m_items without asking how far the loop came.
            m_items[item->item()] = item;
        }
        m_server = dbusmenu_server_new(kMenuPath);
        dbusmenu_server_set_root(m_server, m_root);

        // `error` is still null here, as GLib requires of an error passed in: each earlier step
        // that could set it has returned on failure.
        m_node = g_dbus_node_info_new_for_xml(kItemXml, &error);
        if (!m_node)
            return Status<>::failure(error_text(error));
        // The null entry is the property setter; all properties in kItemXml are read-only.
        static const GDBusInterfaceVTable vtable = {
            &TrayIcon::on_method, &TrayIcon::on_get_property, nullptr, {}};
        m_object_id = g_dbus_connection_register_object(m_bus, kItemPath, m_node->interfaces[0], &vtable,
                                                        this, nullptr, &error);
        if (!m_object_id)
            return Status<>::failure("cannot export the tray item: " + error_text(error));

        // Process id plus counter: the first icon of process 4242 is
        // org.kde.StatusNotifierItem-4242-1, the next one there ends in -2.
        m_bus_name =
            "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_icon_count);
        // Only asks for the name. The answer comes through the main loop in on_name_acquired(), so
        // nothing is registered with the watcher by the time start() returns.
        m_owner_id = g_bus_own_name_on_connection(m_bus, m_bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  &TrayIcon::on_name_acquired, nullptr, this, nullptr);
        // A host (and its watcher) may come later than the program, or be restarted.
        m_watch_id = g_bus_watch_name_on_connection(m_bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &TrayIcon::on_watcher_appeared,
                                                    &TrayIcon::on_watcher_vanished, this, nullptr);
        return success();
    }

  private:
    // Called when the name is acquired and whenever the watcher appears, in whichever order they
    // come: the first of the two returns early and the second sends the call. After a watcher
    // restart the name is still held, so its reappearance alone registers the item again.
    void register_with_watcher() {
        if (!m_name_acquired || !m_watcher_present)
            return;
        // The watcher's interface has the same name as its bus name, hence kWatcherName twice. The
        // call does not block; -1 means the default timeout.
        g_dbus_connection_call(m_bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               m_cancellable, &TrayIcon::on_registered, nullptr);
    }

    static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
        // A watcher that refuses the item leaves it unseen; nothing else can be done about it.
        GError* error = nullptr;
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
            g_variant_unref(reply);
        if (error)
            g_error_free(error);
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        self->m_name_acquired = true;
        self->register_with_watcher();
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        self->m_watcher_present = true;
        self->register_with_watcher();
    }

    // Clearing this makes register_with_watcher() wait for the next watcher instead of calling one
    // that has left the bus.
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TrayIcon*>(data)->m_watcher_present = false;
    }

    static void on_item(DbusmenuMenuitem* dbus_item, guint, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        auto found = self->m_items.find(dbus_item);
        if (found == self->m_items.end())
            return;
        // A copy of the pointer keeps the item alive until the handler has returned.
        std::shared_ptr<SniMenuItem> item = found->second;
        // Comes before the handler and does not depend on there being one, so a check item is
        // dealt with even in a tray without on_menu_event.
        item->flip_if_check();
        if (!self->m_spec.on_menu_event)
            return;
        // Exceptions stop here because the caller is GLib's C code, which a C++ exception must not
        // pass through. A throwing handler therefore costs only this one click.
        try {
            // Without an app function the handler gets a default Shell. With one that returns an
            // empty optional, the click is dropped.
            auto app = self->m_context.app ? self->m_context.app() : std::optional<Shell>(Shell());
            if (app)
                self->m_spec.on_menu_event(*app, item->id());
        } catch (...) {
        }
    }

    // Hands a click to the application under the same rules as on_item(): no handler or no app
    // means nothing happens, and exceptions do not leave this function.
    void pointer_event(const char* button) {
        if (!m_spec.on_icon_event)
            return;
        try {
            auto app = m_context.app ? m_context.app() : std::optional<Shell>(Shell());
            if (app)
                m_spec.on_icon_event(*app, TrayPointerEvent{button});
        } catch (...) {
        }
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        std::string_view name(method);
        // Answered before any handler runs, so the host does not wait for the application's work.
        // The empty reply fits every method, as none declares an output. Scroll gets this answer
        // and nothing more.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Hosts that can hand one over send the token just before the click it belongs to; the
        // window that click shows takes the focus with it.
        if (name == "ProvideXdgActivationToken") {
            const gchar* token = nullptr;
            g_variant_get(parameters, "(&s)", &token);
            if (token && *token && self->m_context.activation_token)
                self->m_context.activation_token(token);
            return;
        }
        // The left button activates; the middle one is the secondary activation; hosts that cannot
        // show the menu themselves ask for it with the right button.
        if (name == "Activate")
            self->pointer_event("left");
        else if (name == "SecondaryActivate")
            self->pointer_event("middle");
        else if (name == "ContextMenu")
            self->pointer_event("right");
    }

    // Answers each read from the spec and the context, with nothing cached. The new GVariant is
    // handed over to GDBus, which releases it.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        std::string_view name(property);
        if (name == "Category")
            return g_variant_new_string("ApplicationStatus");
        if (name == "Id")
            return g_variant_new_string(self->m_context.identifier.c_str());
        if (name == "Title")
            return g_variant_new_string(self->m_context.product_name.c_str());
        if (name == "Status")
            return g_variant_new_string("Active");
        if (name == "WindowId")
            return g_variant_new_int32(0);
        if (name == "IconPixmap")
            return self->icon_pixmap();
        // With no elements to infer a type from, the array has to be given its element type
        // explicitly.
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
            name == "AttentionIconName" || name == "AttentionMovieName")
            return g_variant_new_string("");
        if (name == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "",
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "", "");
        // False tells the host that the item can be activated itself, so a left click should
        // arrive as Activate rather than just open the menu.
        if (name == "ItemIsMenu")
            return g_variant_new_boolean(FALSE);
        if (name == "Menu")
            return g_variant_new_object_path(kMenuPath);
        // GDBus expects an error to be set whenever null is returned.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", property);
        return nullptr;
    }

    // ARGB32 in network byte order, from the RGBA image; none when the tray has no image.
    GVariant* icon_pixmap() const {
        GVariantBuilder pixmaps;
        // The builder is given its full type, so ending it with nothing added still yields a valid
        // empty array for a tray without an image.
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        if (m_spec.icon) {
            const auto& icon = *m_spec.icon;
            std::vector<uint8_t> argb(icon.rgba.size());
            // Moves alpha from the end of each pixel to the front: bytes 10 20 30 FF become FF 10
            // 20 30. Written as i + 3 < size, the condition cannot wrap around for an empty
            // buffer, as size - 3 would.
            for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
                argb[i] = icon.rgba[i + 3];
                argb[i + 1] = icon.rgba[i];
                argb[i + 2] = icon.rgba[i + 1];
                argb[i + 3] = icon.rgba[i + 2];
            }
            // Copies the bytes, so argb may go out of scope afterwards.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&pixmaps, "(ii@ay)", gint32(icon.width), gint32(icon.height), bytes);
        }
        return g_variant_builder_end(&pixmaps);
    }

    // Refers to the context held by the SniTray that owns this icon.
    const DbusServiceContext& m_context;
    TraySpec m_spec;
    GCancellable* m_cancellable;
    GDBusConnection* m_bus = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    DbusmenuServer* m_server = nullptr;
    DbusmenuMenuitem* m_root = nullptr;
    // Keyed by the raw pointer that the activation signal delivers; the shared pointer beside it
    // keeps that item alive for as long as the icon exists.
    std::map<DbusmenuMenuitem*, std::shared_ptr<SniMenuItem>> m_items;
    std::string m_bus_name;
    guint m_object_id = 0, m_owner_id = 0, m_watch_id = 0;
    bool m_name_acquired = false, m_watcher_present = false;
};

// Makes menu items and holds the one tray icon. Independently of that icon it follows the
// watcher's bus name, so host_present() has an answer before any tray is created.
class SniTray final : public TrayService {
  public:
    explicit SniTray(DbusServiceContext context) : m_context(std::move(context)) {
        // Watched from the start, not only once an icon exists: whether anyone shows tray icons
        // decides what a close does.
        m_host_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                        &SniTray::on_host_appeared, &SniTray::on_host_vanished,
                                        m_host_present.get(), nullptr);
    }
    ~SniTray() override {
        if (m_host_watch)
            g_bus_unwatch_name(m_host_watch);
    }

    // True while the watcher's name has an owner on the session bus. It starts as false and stays
    // so until the main loop has delivered the first answer.
    bool host_present() const override { return m_host_present->load(); }

    Result<std::shared_ptr<MenuItem>> create_item(const MenuItemSpec& spec) override {
        if (spec.id.empty())
            return Result<std::shared_ptr<MenuItem>>::failure("menu item id is empty");
        // The item gets its own copy of on_main and so does not depend on this service staying
        // alive.
        return std::shared_ptr<MenuItem>(std::make_shared<SniMenuItem>(spec, m_context.on_main));
    }

    Status<> create_tray(TraySpec spec) override {
        // Taken before the TrayIcon exists, in one atomic step, so of two competing calls only one
        // goes on. The refused call must return without building an icon, because that icon's
        // destructor would clear the flag of the living one.
        if (g_icon_alive.exchange(true))
            return Status<>::failure("a tray icon already exists");
        auto icon = std::make_unique<TrayIcon>(m_context, std::move(spec));
        auto started = icon->start();
        if (!started)
            return started; // the icon's destructor clears the flag
        m_icon = std::move(icon);
        return success();
    }

  private:
    static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer present) {
        static_cast<std::atomic<bool>*>(present)->store(true);
    }
    static void on_host_vanished(GDBusConnection*, const gchar*, gpointer present) {
        static_cast<std::atomic<bool>*>(present)->store(false);
    }

    // Declared before m_icon so that it is destroyed after it: the icon keeps a reference to this
    // context.
    DbusServiceContext m_context;
    std::unique_ptr<TrayIcon> m_icon;
    std::unique_ptr<std::atomic<bool>> m_host_present = std::make_unique<std::atomic<bool>>(false);
    guint m_host_watch = 0;
};

} // namespace

std::unique_ptr<TrayService> make_sni_tray(DbusServiceContext context) {
    return std::make_unique<SniTray>(std::move(context));
}

// Fits the tray to a Core. The core must be alive during this call, since its configuration is
// read right away; afterwards the callbacks hold only weak references, so the tray does not keep
// the core alive.
std::unique_ptr<TrayService> make_sni_tray(const std::weak_ptr<Core>& weak,
                                           std::function<void(const std::string&)> activation_token) {
    auto core = weak.lock();
    DbusServiceContext context{core->config().product_name, core->config().identifier,
                               [weak] { return WeakShell(weak).lock(); }};
    context.activation_token = std::move(activation_token);
    // Once the core can no longer be borrowed the job is dropped unrun, and whatever it captured
    // is released with it.
    context.on_main = [weak](std::function<void()> job) {
        if (auto core = Core::lend(weak))
            core->on_main(std::move(job));
    };
    return make_sni_tray(std::move(context));
}

} // namespace varnok::shell::gtk
