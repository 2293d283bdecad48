// Notifications against a real notification server peer on a private bus.

#include "bus_support.h"
#include "shell/gtk/dbus_services.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <thread>

using namespace varnok;
using namespace varnok::shell;
using namespace varnok::testing;

namespace {

// What the listeners received, and on which threads.
struct Activations {
    // Guards both vectors; GtkNotificationsTest also keeps its tokens under this lock.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Json> events;
    // One entry per event at the same index, so threads[0] is the thread that delivered events[0].
    std::vector<std::thread::id> threads;

    void add(const Json& event) {
        std::lock_guard guard(lock);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Counts from the start of the test, since events are never removed. True means at least
    // `count` have come, so a test that allows no more checks the size as well; false means the
    // time ran out.
    bool wait_count(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kPeerTimeout, [&] { return events.size() >= count; });
    }
};

// Posts and waits for the outcome, as a test's own thread may (the service has none to offer).
Status<> post_and_wait(NotificationService& service, const NotificationRecord& record) {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<Status<>> status;
    };
    // The callback holds its own reference. It is still inside the lock when it wakes the waiter,
    // which may then return at once, so the mutex must not live in this function's frame.
    auto shared = std::make_shared<Shared>();
    service.post(record, [shared](const Status<>& status) {
        std::lock_guard guard(shared->lock);
        shared->status = status;
        shared->changed.notify_all();
    });
    std::unique_lock guard(shared->lock);
    // The wait has no time limit and relies on post() calling back in every case, failures
    // included. The test of a silent server uses Outcome instead, whose wait is bounded.
    shared->changed.wait(guard, [&] { return shared->status.has_value(); });
    return *shared->status;
}

class NotificationsTest : public ::testing::Test {
  protected:
    // The options are passed to the server program, whose path goes in front of them. The service
    // is made only after the server says it is ready, so the first post finds it on the bus.
    void start_server(std::vector<std::string> options = {}) {
        options.insert(options.begin(), peer_program("varnok-test-notification-server"));
        m_server = PeerProcess::start(options);
        ASSERT_TRUE(m_server);
        ASSERT_TRUE(m_server->wait_event("ready"));
        // "tap" is what the service reports as actionId when the server invokes "default"; other
        // action names pass through unchanged.
        m_service = gtk::make_dbus_notifications(
            gtk::DbusServiceContext{"Varnok Test", "net.varnok.test", {}, "varnok-test", "tap", "باز کردن"});
        m_service->add_activation_listener([this](const Json& event) { m_activations.add(event); });
    }

    // The spaces around "abc" are deliberate: `extra` must come back in the event exactly as it
    // was given.
    static NotificationRecord record(int32_t id, std::string title = "Title", std::string body = "Body") {
        NotificationRecord r;
        r.id = id;
        r.title = std::move(title);
        r.body = std::move(body);
        r.extra = Json{{"varnok_link", "/pishkhan/tasks/7"}, {"varnok_notification_id", " abc "}};
        return r;
    }

    // Posts and then reads the server's own account of the call, so both ends are checked. A
    // function that returns a value cannot use ASSERT, so a missing line yields a null Json and
    // the caller's comparisons fail.
    Json posted(const NotificationRecord& r) {
        auto status = post_and_wait(*m_service, r);
        EXPECT_TRUE(status) << (status ? "" : status.error());
        auto line = m_server->wait_event("notify");
        EXPECT_TRUE(line);
        return line ? *line : Json();
    }

    // `id` is the server's number for the notification, taken from its "notify" line, not the
    // record's id. A failed ASSERT leaves only this helper; the calling test goes on.
    void invoke(uint32_t id, const std::string& action) {
        ASSERT_EQ(m_server->request({{"cmd", "invoke"}, {"id", id}, {"action", action}})["ok"], true);
    }

    Activations m_activations; // outlives the service that calls into it
    std::unique_ptr<PeerProcess> m_server;
    // Declared last and so destroyed first, while the server and the listener's target still
    // exist.
    std::unique_ptr<NotificationService> m_service;
};

TEST_F(NotificationsTest, PostSendsTheRecordAsANotifyCall) {
    start_server();
    Json call = posted(record(96354, "Hello world", "Some body"));
    EXPECT_EQ(call["app_name"], "Varnok Test");
    // Zero asks for a new notification.
    EXPECT_EQ(call["replaces_id"], 0);
    EXPECT_EQ(call["app_icon"], "");
    EXPECT_EQ(call["summary"], "Hello world");
    EXPECT_EQ(call["body"], "Some body");
    // The list alternates keys and labels, so two strings are one action.
    ASSERT_EQ(call["actions"].size(), 2u);
    EXPECT_EQ(call["actions"][0], "default");
    // The server prints hint values as GVariant text, hence the inner quotes.
    EXPECT_EQ(call["hints"], (Json{{"desktop-entry", "'varnok-test'"}}));
    // -1 leaves the time on screen to the server.
    EXPECT_EQ(call["expire_timeout"], -1);
}

TEST_F(NotificationsTest, ASecondPostUnderTheSameIdReplacesTheFirst) {
    start_server();
    Json first = posted(record(7, "First"));
    Json second = posted(record(7, "Second"));
    // The service keeps which server id each record id got, so the second post under 7 names the
    // first one's server id, while record 8 starts afresh.
    EXPECT_EQ(second["replaces_id"], first["id"]);
    EXPECT_EQ(second["id"], first["id"]);
    Json other = posted(record(8, "Other"));
    EXPECT_EQ(other["replaces_id"], 0);

    // The click reports the replacing record.
    invoke(first["id"], "default");
    ASSERT_TRUE(m_activations.wait_count(1));
    EXPECT_EQ(m_activations.events[0]["notification"]["title"], "Second");
}

TEST_F(NotificationsTest, BodyIsEscapedOnlyForServersThatReadMarkup) {
    const std::string body = "<b>Tom & \"Jerry\"</b> 'x'";
    struct Case {
        bool markup;
        std::string expected;
    };
    // The same body goes to both servers. Only the one started with --markup gets entities; the
    // other would show them literally, so it must receive the text as written.
    for (const Case& c :
         {Case{true, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39;"}, Case{false, body}}) {
        SCOPED_TRACE(c.markup);
        start_server(c.markup ? std::vector<std::string>{"--markup"} : std::vector<std::string>{});
        Json call = posted(record(1, "<i>title</i>", body));
        EXPECT_EQ(call["body"], c.expected);
        EXPECT_EQ(call["summary"], "<i>title</i>") << "the summary is never markup";
        // The capabilities are asked once.
        posted(record(2, "t", body));
        // Two posts have gone out by now, but the server saw one question.
        EXPECT_EQ(m_server->events("capabilities").size(), 1u);
        // Each round needs a new service, because the old one remembers the capabilities. It goes
        // before its server, in the same order as the fixture's members.
        m_service.reset();
        m_server.reset();
    }
}

TEST_F(NotificationsTest, ActivationReachesListenersOnAWorkerThread) {
    start_server();
    Json first = posted(record(96354, "Hello", "World"));
    invoke(first["id"], "default");
    // A second action on the same notification is still reported: on this route an action does not
    // end it, only the server's close does.
    invoke(first["id"], "snooze");
    ASSERT_TRUE(m_activations.wait_count(2));
    Json expected = {
        {"actionId", "tap"},
        {"inputValue", nullptr},
        {"notification",
         {{"id", 96354},
          {"title", "Hello"},
          {"body", "World"},
          {"extra", {{"varnok_link", "/pishkhan/tasks/7"}, {"varnok_notification_id", " abc "}}}}}};
    EXPECT_EQ(m_activations.events[0], expected);
    EXPECT_EQ(m_activations.events[1]["actionId"], "snooze");
    // No test code runs a main loop here, so the event cannot depend on one.
    EXPECT_NE(m_activations.threads[0], std::this_thread::get_id());
}

TEST_F(NotificationsTest, UnknownAndClosedNotificationsAreNotReported) {
    start_server();
    Json first = posted(record(5));
    Json second = posted(record(6));
    // 999 is an id the service was never given by the server.
    invoke(999, "default");
    ASSERT_EQ(m_server->request({{"cmd", "close"}, {"id", first["id"]}, {"reason", 2}})["ok"], true);
    invoke(first["id"], "default");
    invoke(second["id"], "default");
    // Signals arrive in order, so once the last one is in, the earlier ones were dropped.
    ASSERT_TRUE(m_activations.wait_count(1));
    // Three actions were invoked; those on the unknown and the closed notification left no event.
    EXPECT_EQ(m_activations.events.size(), 1u);
    EXPECT_EQ(m_activations.events[0]["notification"]["id"], 6);
    // A closed notification is not replaced: the next post under its id is new.
    EXPECT_EQ(posted(record(5))["replaces_id"], 0);
}

TEST_F(NotificationsTest, RefusalsCarryTheServersDescription) {
    start_server({"--refuse", "Do not disturb"});
    // Calls post_and_wait directly, since posted() treats a refusal as a failure.
    auto refused = post_and_wait(*m_service, record(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Do not disturb");

    // With the server gone nobody owns the bus name, and the error must say which name was
    // missing.
    m_server.reset();
    auto absent = post_and_wait(*m_service, record(1));
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().find("org.freedesktop.Notifications"), std::string::npos) << absent.error();
}

TEST_F(NotificationsTest, PostsFromManyThreadsAndFromAListener) {
    start_server();
    std::vector<std::thread> threads;
    // The posting threads all count into it, so it is atomic; gtest checks stay on the test's own
    // thread.
    std::atomic<int> accepted{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (post_and_wait(*m_service, record(100 + i)))
                ++accepted;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(accepted, 8);

    std::atomic<bool> reposted{false};
    // This listener blocks until its own post has an outcome. That ends only if outcomes are still
    // delivered while a listener is running; were both handled on one thread, it would wait for
    // itself.
    m_service->add_activation_listener(
        [&](const Json&) { reposted = bool(post_and_wait(*m_service, record(200, "Again"))); });
    // Any of the eight will do: whichever post reached the server first supplies the id to click.
    auto first = m_server->wait_event("notify");
    ASSERT_TRUE(first);
    invoke((*first)["id"], "default");
    // Lines without a summary read as empty, so other kinds of event are passed over.
    ASSERT_TRUE(m_server->wait_for([](const Json& line) { return line.value("summary", "") == "Again"; }));
    ASSERT_TRUE(m_activations.wait_count(1));
    // The listener writes this test's local once the server's answer is in: it must have done so
    // before the test's frame goes.
    auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    while (!reposted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reposted);
}

// The outcome of an asynchronous post, as its callback hands it over.
struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Status<>> status;
    std::thread::id thread;

    // The callback points at this Outcome, so the object must live until the callback has run; the
    // test makes sure by waiting for it.
    NotificationService::PostDone sink() {
        return [this](const Status<>& outcome) {
            std::lock_guard guard(lock);
            status = outcome;
            thread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return status.has_value(); });
    }
    // Looks without waiting, to show that an outcome is not there yet.
    bool settled() {
        std::lock_guard guard(lock);
        return status.has_value();
    }
};

TEST_F(NotificationsTest, AHungServerHoldsOnlyThePostAndItsSilenceIsRemembered) {
    start_server({"--hang"});
    Outcome hung;
    m_service->post(record(1), hung.sink());
    // The call returned while the server sits on both questions.
    ASSERT_TRUE(m_server->wait_event("hung"));
    // The server already has the question, so post() returned without an answer rather than before
    // asking.
    EXPECT_FALSE(hung.settled());
    // The error names a limit of 4 seconds. 15 leaves room even if both questions used it up one
    // after the other, 8 seconds in all.
    ASSERT_TRUE(hung.wait(std::chrono::seconds(15)));
    ASSERT_FALSE(*hung.status);
    EXPECT_EQ(hung.status->error(), "the notification server did not answer within 4 seconds");
    EXPECT_NE(hung.thread, std::this_thread::get_id());
    // Reads the server's list afresh at each call, so the last check also covers what the second
    // post caused.
    auto hung_methods = [&] {
        std::vector<std::string> methods;
        for (auto& line : m_server->events("hung"))
            methods.push_back(line["method"]);
        return methods;
    };
    // Silence about the capabilities does not hold back the notification: Notify is sent all the
    // same.
    EXPECT_EQ(hung_methods(), (std::vector<std::string>{"GetCapabilities", "Notify"}));

    // The same server answering again is not asked its capabilities again: the body goes plain.
    ASSERT_EQ(m_server->request({{"cmd", "hang"}, {"on", false}})["ok"], true);
    Json call = posted(record(2, "t", "<b>"));
    EXPECT_EQ(call["body"], "<b>");
    // The server is answering by now, so a repeated question would have left a "capabilities" line
    // here.
    EXPECT_EQ(m_server->events("capabilities").size(), 0u);
    EXPECT_EQ(hung_methods().size(), 2u);
}

TEST_F(NotificationsTest, CapabilitiesAreAskedAgainOfANewServer) {
    start_server({"--markup"});
    EXPECT_EQ(posted(record(1, "t", "<b>"))["body"], "&lt;b&gt;");
    EXPECT_EQ(posted(record(2, "t", "<b>"))["body"], "&lt;b&gt;");
    EXPECT_EQ(m_server->events("capabilities").size(), 1u);

    // Another server takes the name; it reads no markup.
    m_server.reset();
    m_server = PeerProcess::start({peer_program("varnok-test-notification-server")});
    ASSERT_TRUE(m_server);
    ASSERT_TRUE(m_server->wait_event("ready"));
    // The service learns of the new owner from the bus's NameOwnerChanged, which the bus sends it before
    // anything the new server answers: once one post has had its answer, the service has seen the change
    // (that first post may still have gone out with what the old server could read).
    posted(record(3, "t", "first"));
    Json call = posted(record(4, "t", "<b>"));
    EXPECT_EQ(call["body"], "<b>");
    // Counts the new process's lines only, so 1 means that the new server was asked, and asked
    // once.
    EXPECT_EQ(m_server->events("capabilities").size(), 1u);
}

// Where the desktop has org.gtk.Notifications (GNOME): posts go there under the application's id, and
// a click comes back as the application's ActivateAction, with the desktop's token.
class GtkNotificationsTest : public ::testing::Test {
  protected:
    // Serves as application id, desktop entry and bus name. The object path /net/varnok/test is
    // the same name with slashes for dots.
    static constexpr const char* kAppId = "net.varnok.test";

    void start(std::vector<std::string> options) {
        options.insert(options.begin(), peer_program("varnok-test-notification-server"));
        m_server = PeerProcess::start(options);
        ASSERT_TRUE(m_server);
        ASSERT_TRUE(m_server->wait_event("ready"));
        gtk::DbusServiceContext context{"Varnok Test", kAppId, {}, kAppId, "tap", "باز کردن"};
        // Must be set before the context is moved into the service. It may run on another thread
        // than the test, hence the lock.
        context.activation_token = [this](const std::string& token) {
            std::lock_guard guard(m_activations.lock);
            m_tokens.push_back(token);
        };
        m_service = gtk::make_dbus_notifications(std::move(context));
        m_service->add_activation_listener([this](const Json& event) {
            {
                // Records how many tokens had come before the event is added. The inner block
                // gives the lock back first, because add() takes the same mutex, which cannot be
                // locked twice by one thread.
                std::lock_guard guard(m_activations.lock);
                m_tokens_at_event.push_back(m_tokens.size());
            }
            m_activations.add(event);
        });
        // An ASSERT inside the helper would only leave the helper; the macro makes start() stop
        // too, and the tests wrap start() for the same reason.
        ASSERT_NO_FATAL_FAILURE(export_application());
    }

    // Also runs when start() stopped half way, so each piece is undone only if it exists. The
    // exported object goes before the service, because its handler calls into `m_service`; the
    // last pump runs what this left due in the main context.
    void TearDown() override {
        if (m_bus) {
            if (m_registration)
                g_dbus_connection_unregister_object(m_bus, m_registration);
            if (m_name)
                g_bus_unown_name(m_name);
            g_object_unref(m_bus);
        }
        m_service.reset();
        pump_main_context();
    }

    // The application's object as the program exports it, which hands ActivateAction to the service.
    void export_application() {
        static const char* xml = R"(<node><interface name="org.freedesktop.Application">
          <method name="ActivateAction"><arg type="s" direction="in"/><arg type="av" direction="in"/>
            <arg type="a{sv}" direction="in"/></method></interface></node>)";
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_TRUE(m_bus);
        // The handler has no captures, so it can serve as a C function pointer; the fixture
        // reaches it as the user data given at registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                const gchar* action = nullptr;
                GVariant *parameter = nullptr, *platform_data = nullptr;
                // The action is borrowed from `parameters`, but each @ item is a new reference,
                // which is why two values are released below.
                g_variant_get(parameters, "(&s@av@a{sv})", &action, &parameter, &platform_data);
                std::string error;
                auto outcome = static_cast<GtkNotificationsTest*>(self)->m_service->activate_action(
                    action, parameter, platform_data, &error);
                g_variant_unref(parameter);
                g_variant_unref(platform_data);
                // The caller must get exactly one reply. Done answers with an empty one; NotOurs
                // and InvalidArgs both become a D-Bus error.
                if (outcome == gtk::DesktopNotifications::ActionOutcome::Done)
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                else
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                               error.c_str());
            },
            nullptr,
            nullptr,
            {}};
        // The object is exported before the name is requested, so whoever finds the name on the
        // bus also finds the object.
        m_registration = g_dbus_connection_register_object(m_bus, "/net/varnok/test", node->interfaces[0],
                                                           &vtable, this, nullptr, nullptr);
        ASSERT_NE(m_registration, 0u);
        bool owned = false;
        m_name = g_bus_own_name_on_connection(
            m_bus, kAppId, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer owned) { *static_cast<bool*>(owned) = true; }, nullptr,
            &owned, nullptr);
        // The callback that sets `owned` is run by the main context, so the loop has to pump it.
        // 3000 rounds of 10 ms give about 30 seconds.
        for (int i = 0; i < 3000 && !owned; ++i) {
            pump_main_context();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(owned);
    }

    // The click makes the server call ActivateAction on this process, and that handler runs in the
    // main context. The request therefore pumps the context while it waits; otherwise the call
    // would stay unanswered. Without a token the key is left out altogether.
    Json click(const std::string& id, std::optional<std::string> token) {
        Json command{{"cmd", "gtk-click"}, {"id", id}};
        if (token)
            command["token"] = *token;
        return m_server->request(command, kPeerTimeout, pump_main_context);
    }

    static NotificationRecord record(int32_t id, std::string title) {
        NotificationRecord r;
        r.id = id;
        r.title = std::move(title);
        r.body = "<b>Tom & Jerry</b>";
        r.extra = Json{{"varnok_link", "/pishkhan/tasks/7"}};
        return r;
    }

    Activations m_activations;
    std::vector<std::string> m_tokens;         // under m_activations.lock
    // Same index as the events: 1 at the front means that one token had come when the first event
    // did.
    std::vector<size_t> m_tokens_at_event;     // how many tokens had come when each event did
    std::unique_ptr<PeerProcess> m_server;
    std::unique_ptr<gtk::DesktopNotifications> m_service;
    GDBusConnection* m_bus = nullptr;
    guint m_registration = 0, m_name = 0;
};

TEST_F(GtkNotificationsTest, PostsGoToTheDesktopAndAClickComesBackWithItsToken) {
    ASSERT_NO_FATAL_FAILURE(start({"--gtk", "--markup"}));
    ASSERT_TRUE(post_and_wait(*m_service, record(5, "First")));
    auto first = m_server->wait_event("gtk-notify");
    ASSERT_TRUE(first);
    // The record id travels as the string "5" and once more as the number the click hands back.
    // The body keeps its < and & although the server was started with --markup, since escaping
    // belongs to the other interface. Strings carry the quotes of GVariant text.
    EXPECT_EQ(*first, (Json{{"event", "gtk-notify"},
                            {"app_id", kAppId},
                            {"id", "5"},
                            {"notification",
                             {{"title", "'First'"},
                              {"body", "'<b>Tom & Jerry</b>'"},
                              {"default-action", "'app.notification-clicked'"},
                              {"default-action-target", "5"}}}}));
    // The same id replaces it, as the desktop shows it.
    ASSERT_TRUE(post_and_wait(*m_service, record(5, "Second")));
    ASSERT_TRUE(m_server->wait_event("gtk-notify"));
    EXPECT_TRUE(m_server->events("notify").empty()) << "posted to the other server as well";

    Json reply = click("5", "gnome-token-1");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_TRUE(m_activations.wait_count(1));
    EXPECT_EQ(m_activations.events[0],
              (Json{{"actionId", "tap"},
                    {"inputValue", nullptr},
                    {"notification",
                     {{"id", 5},
                      {"title", "Second"},
                      {"body", "<b>Tom & Jerry</b>"},
                      {"extra", {{"varnok_link", "/pishkhan/tasks/7"}}}}}}));
    // Taken only after the last wait_count, which locks the same mutex.
    std::lock_guard guard(m_activations.lock);
    EXPECT_EQ(m_tokens, std::vector<std::string>{"gnome-token-1"});
    EXPECT_EQ(m_tokens_at_event, std::vector<size_t>{1}) << "the token came after the click's event";
}

TEST_F(GtkNotificationsTest, ADesktopThatDoesNotKnowTheProgramLeavesItToTheOtherServer) {
    ASSERT_NO_FATAL_FAILURE(start({"--gtk-refuse"}));
    // The post succeeds although the desktop refused it: the service turns to the other server
    // within the same post, and the caller sees one outcome.
    ASSERT_TRUE(post_and_wait(*m_service, record(1, "One")));
    ASSERT_TRUE(m_server->wait_event("gtk-refused"));
    auto notify = m_server->wait_event("notify");
    ASSERT_TRUE(notify);
    EXPECT_EQ((*notify)["summary"], "One");
    // Asked once: the next post goes straight to the other server.
    ASSERT_TRUE(post_and_wait(*m_service, record(2, "Two")));
    ASSERT_TRUE(m_server->wait_event("notify"));
    // Still the refusal from the first post; the second one did not ask again.
    EXPECT_EQ(m_server->events("gtk-refused").size(), 1u);
}

TEST_F(GtkNotificationsTest, ActivateActionTakesOnlyItsOwnActionWithAnId) {
    ASSERT_NO_FATAL_FAILURE(start({"--gtk"}));
    ASSERT_TRUE(post_and_wait(*m_service, record(9, "Nine")));
    ASSERT_TRUE(m_server->wait_event("gtk-notify"));
    using Outcome = gtk::DesktopNotifications::ActionOutcome;
    struct Case {
        const char* action;
        const char* parameter;
        const char* platform_data;
        Outcome outcome;
    };
    // The order matters. The refused calls for 9 must leave it clickable, so that the later call
    // with a startup id can still report it and pass "_TIME5" on as the token. That click uses the
    // notification up, so the final call succeeds without an event. Arguments must be exactly one
    // integer, and a token must be a string.
    const Case cases[] = {
        {"quit", "@av []", "@a{sv} {}", Outcome::NotOurs},
        {"notification-clicked", "@av []", "@a{sv} {}", Outcome::InvalidArgs},
        {"notification-clicked", "[<'9'>]", "@a{sv} {}", Outcome::InvalidArgs},
        {"notification-clicked", "[<9>, <9>]", "@a{sv} {}", Outcome::InvalidArgs},
        {"notification-clicked", "[<9>]", "{'activation-token': <1>}", Outcome::InvalidArgs},
        {"notification-clicked", "[<10>]", "@a{sv} {}", Outcome::Done}, // not ours: nothing happens
        {"notification-clicked", "[<9>]", "{'desktop-startup-id': <'_TIME5'>}", Outcome::Done},
        {"notification-clicked", "[<9>]", "@a{sv} {}", Outcome::Done}, // clicked already: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.parameter + " " + c.platform_data);
        GVariant* parameter = g_variant_ref_sink(g_variant_parse(G_VARIANT_TYPE("av"), c.parameter, nullptr, nullptr, nullptr));
        GVariant* platform_data =
            g_variant_ref_sink(g_variant_parse(G_VARIANT_TYPE("a{sv}"), c.platform_data, nullptr, nullptr, nullptr));
        std::string error;
        EXPECT_EQ(m_service->activate_action(c.action, parameter, platform_data, &error), c.outcome);
        // Only InvalidArgs explains itself; an action that is not the service's own leaves the
        // text empty.
        EXPECT_EQ(error.empty(), c.outcome != Outcome::InvalidArgs) << error;
        g_variant_unref(parameter);
        g_variant_unref(platform_data);
    }
    // Events come in order: once a later click's is in, no other case made one.
    ASSERT_TRUE(post_and_wait(*m_service, record(11, "Eleven")));
    // Sent without a token, so the list of tokens below must still hold only the one from the
    // table.
    Json reply = click("11", std::nullopt);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_TRUE(m_activations.wait_count(2));
    std::lock_guard guard(m_activations.lock);
    // Exactly two: the one effective click on 9, and this one on 11.
    ASSERT_EQ(m_activations.events.size(), 2u);
    EXPECT_EQ(m_activations.events[0]["notification"]["id"], 9);
    EXPECT_EQ(m_activations.events[1]["notification"]["id"], 11);
    EXPECT_EQ(m_tokens, std::vector<std::string>{"_TIME5"});
}

TEST(NotificationMarkup, EscapesTheFiveSpecialCharacters) {
    struct Case {
        std::string in, out;
    };
    // The text is escaped in effect in one pass: "<x>" gives "&lt;x&gt;", and the & of a new
    // entity is not escaped again. Input that already looks like an entity gets no special
    // treatment, so "&amp;" becomes "&amp;amp;" and is shown as it was written.
    for (const Case& c : {Case{"plain متن", "plain متن"}, Case{"a&b", "a&amp;b"}, Case{"<x>", "&lt;x&gt;"},
                          Case{"\"q\" 's'", "&quot;q&quot; &#39;s&#39;"}, Case{"&amp;", "&amp;amp;"}})
        EXPECT_EQ(gtk::escape_notification_markup(c.in), c.out);
}

} // namespace
