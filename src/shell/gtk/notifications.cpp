// Desktop notifications on the session bus: through org.gtk.Notifications where the desktop has it
// (GNOME, whose other server sends no activation token with a click), else, and where it refuses the
// program, through org.freedesktop.Notifications.
//
// The service keeps a private bus connection whose signals and replies are dispatched on a worker
// thread of its own, so activations reach the listeners off the main thread, and a post never waits
// on the caller's thread: it is answered when the server answers, or given up after a short budget.

#include "shell/gtk/dbus_services.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace varnok::shell::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kGtkBusName = "org.gtk.Notifications";
constexpr const char* kGtkObjectPath = "/org/gtk/Notifications";
// Clicks on notifications posted through org.gtk.Notifications that are kept, the oldest going
// first: that server tells nothing of a notification's end.
constexpr size_t kMaxGtkEntries = 256;
// The label of the click on the notification's body; servers rarely show it.
// How long a post waits for the server in all; the capabilities may take part of it.
constexpr gint64 kPostBudgetMs = 4000;
// Keeps a silent server from using up the whole post: if the question goes out at once, 2000 of
// the 4000 ms are left for Notify.
constexpr gint64 kCapabilitiesBudgetMs = 2000;

// Takes ownership of `error` and frees it on each path, so a caller must not touch it afterwards.
// Null is accepted and gives a general text.
std::string error_text(GError* error) {
    if (!error)
        return "unknown error";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return "the notification service has stopped";
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_error_free(error);
        return "the notification server did not answer within " + std::to_string(kPostBudgetMs / 1000) +
               " seconds";
    }
    // Removes the "GDBus.Error:" prefix with the remote error's name, leaving the server's own
    // words.
    if (g_dbus_error_is_remote_error(error))
        g_dbus_error_strip_remote_error(error);
    std::string text = error->message ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

// A post moves along the worker from start to add_notification or start_freedesktop and on to
// notify; each step hands on the unique_ptr, and the step that ends the journey calls `done`. A
// click comes back through activated or activate_action, which turn it into an event for
// queue_event, and call_listeners delivers it on a second thread. The stored records link the two
// directions: they map the id in a click to the notification that was posted.
class DbusNotifications final : public DesktopNotifications {
  public:
    explicit DbusNotifications(DbusServiceContext context)
        : m_app_name(std::move(context.product_name)), m_desktop_entry(std::move(context.desktop_entry)),
          m_click_action(std::move(context.click_action)), m_click_label(std::move(context.click_label)),
          m_activation_token(std::move(context.activation_token)), m_context(g_main_context_new()),
          m_loop(g_main_loop_new(m_context, FALSE)) {
        // GIO delivers replies and signals to the context that is the thread's default when the
        // call or subscription is made. Without the push they would go to the program's main loop.
        // Both threads start in the constructor's body, since they use members declared after
        // m_worker, such as m_cancellable and the locks.
        m_worker = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        m_listener_thread = std::thread([this] { call_listeners(); });
    }

    ~DbusNotifications() override {
        {
            // The listener thread ends first, so no listener runs during the rest of the teardown.
            // The join waits for a listener that is already running; events still in the queue are
            // dropped.
            std::lock_guard lock(m_events_lock);
            m_stopping = true;
        }
        m_events_changed.notify_all();
        m_listener_thread.join();
        // Cancelling makes the outstanding bus calls complete with G_IO_ERROR_CANCELLED, and their
        // callbacks then answer the posts they hold. This comes before the loop stops, and what
        // the worker does not get to is dispatched by the drain below.
        g_cancellable_cancel(m_cancellable);
        g_main_loop_quit(m_loop);
        m_worker.join();
        // Whatever is still queued runs here: each post still pending hears that the service stopped.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        // The worker has been joined, so this thread may now touch the members that were the
        // worker's alone.
        drop_connection();
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_object_unref(m_cancellable);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    void post(const NotificationRecord& record, PostDone done) override {
        // The deadline is set here, so time spent waiting for the worker counts too: at 10,000,000
        // µs on the monotonic clock it becomes 10,000 + 4000 = 14,000 ms. The job is a raw pointer
        // because std::function needs a copyable callable, which a captured unique_ptr would
        // prevent; the lambda takes ownership when it runs.
        auto* job = new Post{record, std::move(done), g_get_monotonic_time() / 1000 + kPostBudgetMs};
        run_on_worker_async([this, job] { start(std::unique_ptr<Post>(job)); });
    }

    void add_activation_listener(ActivationListener listener) override {
        std::lock_guard lock(m_listeners_lock);
        m_listeners.push_back(std::move(listener));
    }

    // One notification on its way to a server. All the bus calls made for it share the one
    // deadline, so a fallback to the second server does not start a new budget.
    struct Post {
        NotificationRecord record;
        PostDone done;
        gint64 deadline_ms; // monotonic
    };

    // What the server that owns the name said it can do; a query that failed counts as plain text
    // until another server takes the name.
    struct Capabilities {
        std::string owner;
        bool body_markup = false;
    };

    // Time left for the next bus call, at least 1 ms, since GDBus reads -1 as its own long default
    // and rejects other negative values. With a deadline of 14,000 ms, a call at 13,200 gets 800
    // ms, and one at 14,500 gets 1 ms and fails almost at once.
    static int remaining_ms(const Post& post) {
        return int(std::max<gint64>(1, post.deadline_ms - g_get_monotonic_time() / 1000));
    }

    ActionOutcome activate_action(const std::string& action, GVariant* parameter, GVariant* platform_data,
                                  std::string* error) override {
        // Clicks on notifications shown through org.gtk.Notifications come in here as an
        // application action, not as a bus signal. The method uses just the records under m_lock
        // and the event queue, not the worker's connection, so it does not have to run on the
        // worker.
        if (action != kClickAction)
            return ActionOutcome::NotOurs;
        GVariant* inner = nullptr;
        // The action's target arrives as an array of at most one boxed variant. add_notification
        // gave the record's id as an int32 target, so a click on record 7 brings [<7>]; an empty
        // array or another type ends in InvalidArgs.
        if (g_variant_is_of_type(parameter, G_VARIANT_TYPE("av")) && g_variant_n_children(parameter) == 1) {
            GVariant* boxed = g_variant_get_child_value(parameter, 0);
            inner = g_variant_get_variant(boxed);
            g_variant_unref(boxed);
        }
        const bool is_id = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32);
        const int32_t id = is_id ? g_variant_get_int32(inner) : 0;
        if (inner)
            g_variant_unref(inner);
        if (!is_id) {
            *error = std::string("the action `") + kClickAction + "` takes a notification id (int32)";
            return ActionOutcome::InvalidArgs;
        }
        // A missing token is fine, while one of the wrong type is reported through `error` alone.
        // The caller must therefore pass in an empty string, or old text would count as a failure
        // here.
        std::optional<std::string> token = platform_data_token(platform_data, error);
        if (!error->empty())
            return ActionOutcome::InvalidArgs;
        Json event;
        {
            std::lock_guard lock(m_lock);
            auto found = std::find_if(m_gtk_entries.begin(), m_gtk_entries.end(),
                                      [&](const NotificationRecord& record) { return record.id == id; });
            if (found == m_gtk_entries.end())
                return ActionOutcome::Done; // not posted in this run, or clicked already
            event = click_event(*found, "default");
            // The desktop takes a notification away once it is clicked.
            m_gtk_entries.erase(found);
        }
        // The token is handed over before the event is queued, so it is in place by the time a
        // listener reacts to the click. A click whose record is no longer held returns earlier and
        // passes no token on.
        if (token && m_activation_token)
            m_activation_token(*token);
        queue_event(std::move(event));
        return ActionOutcome::Done;
    }

  private:
    // Worker thread from here on, but for run_on_worker_async.
    void start(std::unique_ptr<Post> post) {
        // A lost bus is noticed at the next post, which is also the one place that connects again.
        // The old connection is dropped first, because its subscriptions and server ids do not
        // carry over.
        if (m_connection && g_dbus_connection_is_closed(m_connection))
            drop_connection();
        if (!m_connection) {
            std::string failure = connect();
            if (!m_connection) {
                post->done(Status<>::failure(failure));
                return;
            }
        }
        // AddNotification identifies the sender by its desktop entry, so without one the post goes
        // straight to the other server.
        if (m_desktop_entry.empty()) {
            start_freedesktop(std::move(post));
            return;
        }
        // Asked at each post: the desktop's server may come or go, and is on the bus only where the
        // desktop runs it.
        struct Query {
            DbusNotifications* self;
            std::unique_ptr<Post> post;
        };
        auto* pending = new Query{this, std::move(post)};
        g_dbus_connection_call(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", kGtkBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
            remaining_ms(*pending->post), m_cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Query> pending(static_cast<Query*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    pending->post->done(Status<>::failure(error_text(error)));
                    return;
                }
                // A name without an owner comes back from the bus as an error. Errors other than a
                // cancel therefore leave `owner` empty, which below means that this server is not
                // there.
                if (error)
                    g_error_free(error);
                std::string owner;
                if (reply) {
                    const gchar* name = nullptr;
                    // With "&s" the name points into `reply`, so it is copied into `owner` before
                    // the reply is released.
                    g_variant_get(reply, "(&s)", &name);
                    owner = name;
                    g_variant_unref(reply);
                }
                bool refused;
                {
                    std::lock_guard lock(pending->self->m_lock);
                    // Owners are compared by the unique name the bus gives each connection. If
                    // :1.42 refused a post, later posts avoid it while it holds the name; a
                    // restarted server appears as, say, :1.97 and is tried again.
                    refused = owner == pending->self->m_gtk_refused_by;
                }
                if (owner.empty() || refused)
                    pending->self->start_freedesktop(std::move(pending->post));
                else
                    pending->self->add_notification(std::move(pending->post), owner);
            },
            pending);
    }

    void add_notification(std::unique_ptr<Post> post, const std::string& owner) {
        // The reference stays good after `post` is moved below, since the move changes the owner
        // of the Post and not its address.
        const NotificationRecord& record = post->record;
        GVariantBuilder notification;
        g_variant_builder_init(&notification, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&notification, "{sv}", "title", g_variant_new_string(record.title.c_str()));
        // That server shows the body as text, never as markup.
        g_variant_builder_add(&notification, "{sv}", "body", g_variant_new_string(record.body.c_str()));
        // The desktop expects the "app." prefix for an action of the application and activates it
        // without the prefix, which is the name activate_action compares with. The id goes along
        // as the target, to find the record again.
        const std::string action = std::string("app.") + kClickAction;
        g_variant_builder_add(&notification, "{sv}", "default-action", g_variant_new_string(action.c_str()));
        g_variant_builder_add(&notification, "{sv}", "default-action-target", g_variant_new_int32(record.id));
        struct Call {
            DbusNotifications* self;
            std::unique_ptr<Post> post;
            std::string owner;
        };
        // Read before the move in the next statements, after which `post` is null.
        const int timeout = remaining_ms(*post);
        // Under the same id the desktop replaces the notification it shows.
        const std::string id = std::to_string(record.id);
        auto* pending = new Call{this, std::move(post), owner};
        g_dbus_connection_call(
            m_connection, kGtkBusName, kGtkObjectPath, kGtkBusName, "AddNotification",
            g_variant_new("(ssa{sv})", m_desktop_entry.c_str(), id.c_str(), &notification), nullptr,
            G_DBUS_CALL_FLAGS_NONE, timeout, m_cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> pending(static_cast<Call*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    g_variant_unref(reply);
                    // The record is stored before the poster hears of success, so a click that
                    // follows the answer finds it.
                    pending->self->posted_to_desktop(pending->post->record);
                    pending->post->done(success());
                    return;
                }
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    pending->post->done(Status<>::failure(error_text(error)));
                    return;
                }
                g_error_free(error);
                // The desktop knows no application of that id (no desktop entry installed), or its
                // server failed: the other server takes this post and the next ones, until another
                // server takes the name.
                {
                    std::lock_guard lock(pending->self->m_lock);
                    pending->self->m_gtk_refused_by = pending->owner;
                }
                pending->self->start_freedesktop(std::move(pending->post));
            },
            pending);
    }

    void posted_to_desktop(const NotificationRecord& record) {
        std::lock_guard lock(m_lock);
        // Keeps one entry per record id and puts the latest at the back. Posting id 7 twice leaves
        // one entry with the second text, and with 256 others already held, a new id pushes out
        // the one at the front.
        std::erase_if(m_gtk_entries, [&](const NotificationRecord& entry) { return entry.id == record.id; });
        m_gtk_entries.push_back(record);
        if (m_gtk_entries.size() > kMaxGtkEntries)
            m_gtk_entries.pop_front();
    }

    void start_freedesktop(std::unique_ptr<Post> post) {
        // Stays empty while nothing is known of the server, which differs from a known `false`:
        // empty leads to a question, false to a Notify with plain text.
        std::optional<bool> markup;
        {
            std::lock_guard lock(m_lock);
            if (m_capabilities)
                markup = m_capabilities->body_markup;
        }
        if (markup) {
            notify(std::move(post), *markup);
            return;
        }
        // Asked of whoever owns the name now; the reply names it, so the answer is kept for that owner.
        GDBusMessage* query =
            g_dbus_message_new_method_call(kBusName, kObjectPath, kInterface, "GetCapabilities");
        struct Query {
            DbusNotifications* self;
            std::unique_ptr<Post> post;
            std::string owner_when_asked;
        };
        // m_owner changes on this same thread while the worker runs, so it is read without m_lock.
        // It serves as the owner's name if the reply does not give one.
        auto* pending = new Query{this, std::move(post), m_owner};
        // The smaller of the two limits holds: with 3500 ms left the question gets 2000, with 900
        // left it gets 900.
        const int timeout = std::min<int>(kCapabilitiesBudgetMs, remaining_ms(*pending->post));
        // Sent as a whole message because g_dbus_connection_call would return the body alone, and
        // capabilities_answered needs the reply's sender.
        g_dbus_connection_send_message_with_reply(
            m_connection, query, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout, nullptr, m_cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Query> pending(static_cast<Query*>(data));
                GError* error = nullptr;
                GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
                    G_DBUS_CONNECTION(source), result, &error);
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    pending->post->done(Status<>::failure(error_text(error)));
                    return;
                }
                // A timeout or other local error does not end the post: the null reply is passed
                // on, and the notification goes out as plain text.
                if (error)
                    g_error_free(error);
                pending->self->capabilities_answered(reply, pending->owner_when_asked,
                                                     std::move(pending->post));
                if (reply)
                    g_object_unref(reply);
            },
            pending);
        g_object_unref(query);
    }

    void capabilities_answered(GDBusMessage* reply, const std::string& owner_when_asked,
                               std::unique_ptr<Post> post) {
        Capabilities found;
        found.owner = owner_when_asked;
        // An error sent by the server arrives here as a message and not as a GError, so the type
        // must be checked before the body is read as a list of capabilities.
        if (reply && g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            if (const char* sender = g_dbus_message_get_sender(reply))
                found.owner = sender;
            GVariant* body = g_dbus_message_get_body(reply);
            if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
                GVariantIter* iter = nullptr;
                const gchar* capability = nullptr;
                g_variant_get(body, "(as)", &iter);
                while (g_variant_iter_next(iter, "&s", &capability))
                    found.body_markup = found.body_markup || std::string_view(capability) == "body-markup";
                g_variant_iter_free(iter);
            }
        }
        // Copied first, because `found` may be moved away below. This post uses the answer even
        // when it is not kept for later ones.
        const bool markup = found.body_markup;
        {
            std::lock_guard lock(m_lock);
            // If m_owner is :1.42 and the reply came from :1.97, the answer is not stored and the
            // next post asks again. While m_owner is still empty the answer is stored, and
            // owner_changed discards it if the name turns out to belong to someone else.
            if (found.owner.empty())
                found.owner = m_owner;
            // Kept unless the name changed hands while the question was out.
            if (m_owner.empty() || m_owner == found.owner)
                m_capabilities = std::move(found);
        }
        notify(std::move(post), markup);
    }

    void notify(std::unique_ptr<Post> post, bool body_markup) {
        const NotificationRecord& record = post->record;
        // Zero asks the server for a new notification. If this record is still on show, its server
        // id is sent instead, so the new text replaces the old in place.
        uint32_t replaces = 0;
        {
            std::lock_guard lock(m_lock);
            if (auto found = m_server_ids.find(record.id); found != m_server_ids.end())
                replaces = found->second;
        }
        // Escaped just for servers that parse markup: there "a < b" must go out as "a &lt; b",
        // while a plain-text server would show the entity itself. The title is sent as it is,
        // since the protocol allows markup in the body alone.
        std::string body = body_markup ? escape_notification_markup(record.body) : record.body;

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The list holds pairs of key and label; "default" is the protocol's key for a click on
        // the body, and it comes back in ActionInvoked.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", m_click_label.c_str());
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // Lets the desktop show the program's own name and icon with the notification.
        if (!m_desktop_entry.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(m_desktop_entry.c_str()));

        struct Call {
            DbusNotifications* self;
            std::unique_ptr<Post> post;
            uint32_t replaces;
        };
        // Filled in two steps because the timeout is read from `post` before it is moved. `record`
        // still refers to the same Post, which `pending` now owns until the callback runs.
        auto* pending = new Call{this, nullptr, replaces};
        const int timeout = remaining_ms(*post);
        pending->post = std::move(post);
        // The empty string means no icon is named, and -1 leaves the time on screen to the server.
        g_dbus_connection_call(
            m_connection, kBusName, kObjectPath, kInterface, "Notify",
            g_variant_new("(susssasa{sv}i)", m_app_name.c_str(), replaces, "", record.title.c_str(),
                          body.c_str(), &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout, m_cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> pending(static_cast<Call*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                // There is no further server to fall back on, so a failure here ends the post.
                if (!reply) {
                    pending->post->done(Status<>::failure(error_text(error)));
                    return;
                }
                uint32_t server_id = 0;
                g_variant_get(reply, "(u)", &server_id);
                g_variant_unref(reply);
                pending->self->posted(pending->post->record, pending->replaces, server_id);
                pending->post->done(success());
            },
            pending);
    }

    void posted(const NotificationRecord& record, uint32_t replaces, uint32_t server_id) {
        std::lock_guard lock(m_lock);
        // A server may answer with a new id even when asked to replace. If record 7 was shown as
        // 12 and comes back as 15, entry 12 goes and both maps point at 15; if 12 comes back, its
        // entry is overwritten with the new text.
        if (replaces != 0 && replaces != server_id)
            m_entries.erase(replaces);
        m_server_ids[record.id] = server_id;
        m_entries[server_id] = record;
    }

    // On the worker, so that the signal subscriptions and replies are dispatched there.
    std::string connect() {
        // Returns the reason for a failure, or an empty string once m_connection is set. That
        // member is set last, so a failed attempt leaves it null and the next post tries again.
        // The calls block, but they hold up the worker and not the thread that posted.
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address)
            return error_text(error);
        // Opened by address because g_bus_get would return the connection the whole process
        // shares. As a client of a message bus it must also say Hello to get its unique name,
        // which the second flag makes GDBus do.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!bus)
            return error_text(error);
        // The end of the session bus must not end the program; start replaces the closed
        // connection.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The bus delivers only signals sent by the owner of the server's name.
        m_action_subscription = g_dbus_connection_signal_subscribe(
            bus, kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &DbusNotifications::on_signal, this, nullptr);
        m_closed_subscription = g_dbus_connection_signal_subscribe(
            bus, kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &DbusNotifications::on_signal, this, nullptr);
        // Servers that can send one send it just before ActionInvoked.
        m_token_subscription = g_dbus_connection_signal_subscribe(
            bus, kBusName, kInterface, "ActivationToken", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &DbusNotifications::on_signal, this, nullptr);
        // Another server taking the name may read markup differently.
        m_name_watch = g_bus_watch_name_on_connection(
            bus, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
                // GDBus also calls this soon after the watch begins, with the present owner, which
                // is how m_owner is first filled.
                static_cast<DbusNotifications*>(data)->owner_changed(owner);
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                // Reached when the owner leaves, and at the start of the watch if the name has
                // none.
                static_cast<DbusNotifications*>(data)->owner_changed("");
            },
            this, nullptr);
        m_connection = bus;
        return {};
    }

    void owner_changed(const std::string& owner) {
        std::lock_guard lock(m_lock);
        m_owner = owner;
        // Capabilities learnt from the same owner survive, as happens when its answer arrives
        // before the watch first reports. With no owner or a different one they are cleared, so
        // the next post asks again.
        if (m_capabilities && (owner.empty() || m_capabilities->owner != owner))
            m_capabilities.reset();
    }

    // Worker thread.
    void drop_connection() {
        if (!m_connection)
            return;
        // The subscriptions carry `this` and their ids belong to this connection, so they are
        // removed while it is still held.
        g_dbus_connection_signal_unsubscribe(m_connection, m_action_subscription);
        g_dbus_connection_signal_unsubscribe(m_connection, m_closed_subscription);
        g_dbus_connection_signal_unsubscribe(m_connection, m_token_subscription);
        if (m_name_watch)
            g_bus_unwatch_name(m_name_watch);
        m_name_watch = 0;
        g_object_unref(m_connection);
        m_connection = nullptr;
        // Ids of the old connection's server mean nothing to a new one.
        std::lock_guard lock(m_lock);
        // m_gtk_entries is left alone: clicks on those notifications come through activate_action
        // with the record's own id, which does not depend on this connection.
        m_entries.clear();
        m_server_ids.clear();
        m_capabilities.reset();
        m_owner.clear();
    }

    template <class F> void run_on_worker_async(F&& job) {
        // From another thread the job is queued on m_context. On the worker itself GLib runs it
        // before the call returns, so a `done` that posts again enters start at once; that works
        // because `done` is called with no lock held. The last argument deletes the function
        // object after the run.
        auto* call = new std::function<void()>(std::forward<F>(job));
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        // An exception must not unwind through GLib's C frames, which called this function. The
        // type is checked before each g_variant_get, because that call requires a value matching
        // its format.
        try {
            if (std::string_view(signal) == "ActionInvoked" &&
                g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
                uint32_t id = 0;
                const gchar* action = nullptr;
                g_variant_get(parameters, "(u&s)", &id, &action);
                self->activated(id, action);
            } else if (std::string_view(signal) == "ActivationToken" &&
                       g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
                uint32_t id = 0;
                const gchar* token = nullptr;
                g_variant_get(parameters, "(u&s)", &id, &token);
                std::lock_guard lock(self->m_lock);
                // Held until activated takes it for the click, or closed drops it when the
                // notification goes away unclicked.
                self->m_tokens[id] = token;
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
        std::optional<std::string> token;
        {
            std::lock_guard lock(m_lock);
            // The token is taken out before the entry is looked up, so one that came with an
            // unknown id does not stay behind.
            if (auto sent = m_tokens.find(server_id); sent != m_tokens.end()) {
                token = std::move(sent->second);
                m_tokens.erase(sent);
            }
            auto found = m_entries.find(server_id);
            if (found == m_entries.end())
                return; // not one of ours, or already closed
            // The event copies the record while the lock is held. Unlike in activate_action the
            // entry stays, and NotificationClosed removes it, so another click on a notification
            // still on show is reported too.
            event = click_event(found->second, action);
        }
        // A click on the body brings the window forward: with the token, the compositor lets it. Called
        // with no lock of ours held, as every callback is.
        if (token && action == "default" && m_activation_token)
            m_activation_token(*token);
        queue_event(std::move(event));
    }

    Json click_event(const NotificationRecord& record, const std::string& action) const {
        // A click on the body goes by the configured action name if there is one: with "open"
        // configured, "default" becomes "open", and without one it stays "default". Other action
        // keys pass unchanged. Both servers' clicks are built here, so listeners see the same
        // shape.
        return Json{{"actionId", action == "default" && !m_click_action.empty() ? m_click_action : action},
                    {"inputValue", nullptr},
                    {"notification",
                     {{"id", record.id}, {"title", record.title}, {"body", record.body}, {"extra", record.extra}}}};
    }

    void queue_event(Json event) {
        {
            std::lock_guard lock(m_events_lock);
            m_events.push_back(std::move(event));
        }
        m_events_changed.notify_all();
    }

    // The listeners' own thread: one that posts again and waits for it must not hold up the bus
    // worker that carries the answer.
    void call_listeners() {
        for (;;) {
            Json event;
            {
                std::unique_lock lock(m_events_lock);
                // The condition is tested under the lock before sleeping, so an event queued
                // before this thread starts to wait is not missed, and a spurious wake-up goes
                // back to sleep.
                m_events_changed.wait(lock, [&] { return m_stopping || !m_events.empty(); });
                // Stopping goes before delivery: events still queued at that point are not handed
                // out.
                if (m_stopping)
                    return;
                event = std::move(m_events.front());
                m_events.pop_front();
            }
            std::vector<ActivationListener> listeners;
            {
                std::lock_guard lock(m_listeners_lock);
                // Listeners run from a copy with the lock released, so one may add another
                // listener without blocking on itself. The new one hears events from the next on.
                listeners = m_listeners;
            }
            for (auto& listener : listeners) {
                // One listener's exception neither keeps the event from the others nor escapes the
                // thread, which would end the program.
                try {
                    listener(event);
                } catch (...) {
                }
            }
        }
    }

    void closed(uint32_t server_id) {
        std::lock_guard lock(m_lock);
        m_tokens.erase(server_id);
        auto found = m_entries.find(server_id);
        if (found == m_entries.end())
            return;
        // The record may have moved on to another server id. If two posts of record 7 both went
        // out before either was answered, it can be shown as 12 and 15 with the map pointing at
        // 15; closing 12 must then leave that link for the next replacement.
        if (auto id = m_server_ids.find(found->second.id);
            id != m_server_ids.end() && id->second == server_id)
            m_server_ids.erase(id);
        m_entries.erase(found);
    }

    const std::string m_app_name;
    const std::string m_desktop_entry;
    const std::string m_click_action;
    const std::string m_click_label;
    const std::function<void(const std::string&)> m_activation_token;
    // Declared before m_loop, whose initialiser uses it.
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_worker;

    // Shared by the asynchronous bus calls, so that one cancel in the destructor ends them
    // together.
    GCancellable* m_cancellable = g_cancellable_new();

    // Worker thread only.
    GDBusConnection* m_connection = nullptr;
    // These ids have a meaning just while m_connection is set; zero in m_name_watch means there is
    // no watch to end.
    guint m_action_subscription = 0, m_closed_subscription = 0, m_token_subscription = 0, m_name_watch = 0;

    std::mutex m_lock;   // the posted notifications and the server's capabilities
    std::string m_owner; // the name's owner as last seen; empty when none or not yet known
    std::optional<Capabilities> m_capabilities;
    std::map<uint32_t, NotificationRecord> m_entries; // by the server's id
    std::map<uint32_t, std::string> m_tokens;         // activation tokens before their click, by id
    std::map<int32_t, uint32_t> m_server_ids;         // record id → the server's id
    std::deque<NotificationRecord> m_gtk_entries;     // posted through org.gtk.Notifications, oldest first
    // Kept when the connection is dropped, and replaced when a different owner refuses.
    std::string m_gtk_refused_by; // the owner of org.gtk.Notifications that refused a post

    // The three locks are never held together, so there is no order to keep between them; a change
    // that nests two of them would have to set one.
    std::mutex m_listeners_lock;
    std::vector<ActivationListener> m_listeners;

    std::mutex m_events_lock; // activations on their way to the listeners
    std::condition_variable m_events_changed;
    std::deque<Json> m_events;
    // Guarded by m_events_lock, as the wait in call_listeners reads it together with the queue.
    bool m_stopping = false;
    std::thread m_listener_thread;
};

} // namespace

std::string escape_notification_markup(const std::string& text) {
    // Each input character is looked at once, so the ampersands added here are not escaped again:
    // `a<b & c` becomes `a&lt;b &amp; c`. Working byte by byte keeps UTF-8 text whole, since these
    // five characters do not occur inside a longer sequence.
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

std::optional<std::string> platform_data_token(GVariant* platform_data, std::string* error) {
    // The first key present decides, even if its value has the wrong type; the second is then not
    // tried. An empty result thus has two meanings: with `error` untouched there was no token,
    // with `error` set there was a malformed one.
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        // Looked up without an expected type, because with one GLib would return null for a wrong
        // type as well as for a missing key.
        GVariant* value = g_variant_lookup_value(platform_data, key, nullptr);
        if (value == nullptr)
            continue;
        std::optional<std::string> found;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            found = g_variant_get_string(value, nullptr);
        else
            *error = std::string("platform data `") + key + "` must be a string";
        g_variant_unref(value);
        return found;
    }
    return std::nullopt;
}

std::unique_ptr<DesktopNotifications> make_dbus_notifications(DbusServiceContext context) {
    return std::make_unique<DbusNotifications>(std::move(context));
}

std::unique_ptr<DesktopNotifications>
make_dbus_notifications(const std::weak_ptr<Core>& weak,
                        std::function<void(const std::string&)> activation_token) {
    // The core must be alive at this call, as its configuration is read through it here. The
    // lambda holds the weak pointer alone, so the service does not keep the core alive.
    auto core = weak.lock();
    return make_dbus_notifications(DbusServiceContext{
        core->config().product_name, core->config().identifier, [weak] { return WeakShell(weak).lock(); },
        // The bundle installs its desktop entry under the identifier.
        core->config().identifier, core->config().notification_click.action,
        core->config().notification_click.label, std::move(activation_token)});
}

} // namespace varnok::shell::gtk
