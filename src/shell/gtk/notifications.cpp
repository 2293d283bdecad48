// Desktop notifications through org.freedesktop.Notifications on the session bus.
//
// The service keeps a private bus connection whose signals are dispatched on a worker thread of its
// own, so activations reach the listeners off the main thread, and posting (a synchronous call on
// that connection) works from any thread without touching the main loop.

#include "shell/gtk/dbus_services.h"

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok::shell::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The label of the click on the notification's body; servers rarely show it.
constexpr const char* kDefaultActionLabel = "باز کردن";
// Posts may come from the main thread: a hung server must not hold the window for long.
constexpr int kCallTimeoutMs = 10000;

std::string error_text(GError* error) {
    if (!error)
        return "unknown error";
    if (g_dbus_error_is_remote_error(error))
        g_dbus_error_strip_remote_error(error);
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

class DbusNotifications final : public NotificationService {
  public:
    explicit DbusNotifications(DbusServiceContext context)
        : m_app_name(std::move(context.product_name)), m_desktop_entry(std::move(context.desktop_entry)),
          m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
        m_worker = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }

    ~DbusNotifications() override {
        {
            std::lock_guard lock(m_connection_lock);
            drop_connection();
        }
        g_main_loop_quit(m_loop);
        m_worker.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    Status<> post(const NotificationRecord& record) override {
        auto connected = connection();
        if (!connected)
            return Status<>::failure(connected.error());
        GDBusConnection* bus = connected.value();

        // Held across the call so that an activation that races the reply finds the entry.
        std::lock_guard lock(m_lock);
        if (!m_body_markup)
            m_body_markup = query_body_markup(bus);

        uint32_t replaces = 0;
        if (auto found = m_server_ids.find(record.id); found != m_server_ids.end())
            replaces = found->second;
        std::string body =
            m_body_markup.value_or(false) ? escape_notification_markup(record.body) : record.body;

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", kDefaultActionLabel);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Lets the desktop show the program's own name and icon with the notification.
        if (!m_desktop_entry.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(m_desktop_entry.c_str()));

        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kBusName, kObjectPath, kInterface, "Notify",
            g_variant_new("(susssasa{sv}i)", m_app_name.c_str(), replaces, "", record.title.c_str(),
                          body.c_str(), &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        g_object_unref(bus);
        if (!reply)
            return Status<>::failure(error_text(error));
        uint32_t server_id = 0;
        g_variant_get(reply, "(u)", &server_id);
        g_variant_unref(reply);

        if (replaces != 0 && replaces != server_id)
            m_entries.erase(replaces);
        m_server_ids[record.id] = server_id;
        m_entries[server_id] = record;
        return success();
    }

    void add_activation_listener(ActivationListener listener) override {
        std::lock_guard lock(m_listeners_lock);
        m_listeners.push_back(std::move(listener));
    }

  private:
    // A reference to the live connection, connecting first when there is none.
    Result<GDBusConnection*> connection() {
        std::lock_guard lock(m_connection_lock);
        if (m_connection && g_dbus_connection_is_closed(m_connection))
            drop_connection();
        if (!m_connection) {
            std::string failure;
            run_on_worker([&] { failure = connect(); });
            if (!m_connection)
                return Result<GDBusConnection*>::failure(failure);
        }
        return static_cast<GDBusConnection*>(g_object_ref(m_connection));
    }

    // Runs on the worker, so that the signal subscriptions are dispatched there.
    std::string connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address)
            return error_text(error);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus)
            return error_text(error);
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The bus delivers only signals sent by the owner of the server's name.
        m_action_subscription = g_dbus_connection_signal_subscribe(
            bus, kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &DbusNotifications::on_signal, this, nullptr);
        m_closed_subscription = g_dbus_connection_signal_subscribe(
            bus, kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &DbusNotifications::on_signal, this, nullptr);
        m_connection = bus;
        return {};
    }

    // Caller holds m_connection_lock.
    void drop_connection() {
        if (!m_connection)
            return;
        g_dbus_connection_signal_unsubscribe(m_connection, m_action_subscription);
        g_dbus_connection_signal_unsubscribe(m_connection, m_closed_subscription);
        g_object_unref(m_connection);
        m_connection = nullptr;
        // Ids of the old connection's server mean nothing to a new one.
        std::lock_guard lock(m_lock);
        m_entries.clear();
        m_server_ids.clear();
        m_body_markup.reset();
    }

    template <class F> void run_on_worker(F&& job) {
        if (g_main_context_is_owner(m_context)) {
            job();
            return;
        }
        struct Call {
            std::function<void()> job;
            std::mutex lock;
            std::condition_variable done_changed;
            bool done = false;
        } call{std::forward<F>(job)};
        g_main_context_invoke(
            m_context,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->job();
                std::lock_guard lock(call->lock);
                call->done = true;
                call->done_changed.notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock lock(call.lock);
        call.done_changed.wait(lock, [&] { return call.done; });
    }

    // An unanswered query leaves the body plain and is asked again with the next post.
    std::optional<bool> query_body_markup(GDBusConnection* bus) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        if (!reply)
            return std::nullopt;
        bool markup = false;
        GVariantIter* iter = nullptr;
        const gchar* capability = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &capability))
            markup = markup || std::string_view(capability) == "body-markup";
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return markup;
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        try {
            if (std::string_view(signal) == "ActionInvoked" &&
                g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
                uint32_t id = 0;
                const gchar* action = nullptr;
                g_variant_get(parameters, "(u&s)", &id, &action);
                self->activated(id, action);
            } else if (std::string_view(signal) == "NotificationClosed" &&
                       g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
                uint32_t id = 0, reason = 0;
                g_variant_get(parameters, "(uu)", &id, &reason);
                self->closed(id);
            }
        } catch (...) {
            // A listener's failure stays inside the service.
        }
    }

    void activated(uint32_t server_id, const std::string& action) {
        Json event;
        {
            std::lock_guard lock(m_lock);
            auto found = m_entries.find(server_id);
            if (found == m_entries.end())
                return; // not one of ours, or already closed
            const NotificationRecord& record = found->second;
            event = Json{{"actionId", action == "default" ? std::string("tap") : action},
                         {"inputValue", nullptr},
                         {"notification",
                          {{"id", record.id},
                           {"title", record.title},
                           {"body", record.body},
                           {"extra", record.extra}}}};
        }
        std::vector<ActivationListener> listeners;
        {
            std::lock_guard lock(m_listeners_lock);
            listeners = m_listeners;
        }
        for (auto& listener : listeners) {
            try {
                listener(event);
            } catch (...) {
            }
        }
    }

    void closed(uint32_t server_id) {
        std::lock_guard lock(m_lock);
        auto found = m_entries.find(server_id);
        if (found == m_entries.end())
            return;
        if (auto id = m_server_ids.find(found->second.id);
            id != m_server_ids.end() && id->second == server_id)
            m_server_ids.erase(id);
        m_entries.erase(found);
    }

    const std::string m_app_name;
    const std::string m_desktop_entry;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_worker;

    std::mutex m_connection_lock;
    GDBusConnection* m_connection = nullptr;
    guint m_action_subscription = 0, m_closed_subscription = 0;

    std::mutex m_lock; // the posted notifications and the server's capabilities
    std::optional<bool> m_body_markup;
    std::map<uint32_t, NotificationRecord> m_entries; // by the server's id
    std::map<int32_t, uint32_t> m_server_ids;         // record id → the server's id

    std::mutex m_listeners_lock;
    std::vector<ActivationListener> m_listeners;
};

} // namespace

std::string escape_notification_markup(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::unique_ptr<NotificationService> make_dbus_notifications(DbusServiceContext context) {
    return std::make_unique<DbusNotifications>(std::move(context));
}

std::unique_ptr<NotificationService> make_dbus_notifications(Core& core) {
    return make_dbus_notifications(DbusServiceContext{core.config().product_name, core.config().identifier,
                                                      [&core] { return core.handle(); },
                                                      // The bundle installs its desktop entry under the identifier.
                                                      core.config().identifier});
}

} // namespace varnok::shell::gtk
