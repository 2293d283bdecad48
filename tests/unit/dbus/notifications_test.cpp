// Notifications against a real notification server peer on a private bus.

#include "bus_support.h"
#include "shell/gtk/dbus_services.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace varnok;
using namespace varnok::shell;
using namespace varnok::testing;

namespace {

// What the listeners received, and on which threads.
struct Activations {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Json> events;
    std::vector<std::thread::id> threads;

    void add(const Json& event) {
        std::lock_guard guard(lock);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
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
    auto shared = std::make_shared<Shared>();
    service.post(record, [shared](const Status<>& status) {
        std::lock_guard guard(shared->lock);
        shared->status = status;
        shared->changed.notify_all();
    });
    std::unique_lock guard(shared->lock);
    shared->changed.wait(guard, [&] { return shared->status.has_value(); });
    return *shared->status;
}

class NotificationsTest : public ::testing::Test {
  protected:
    void start_server(std::vector<std::string> options = {}) {
        options.insert(options.begin(), peer_program("varnok-test-notification-server"));
        m_server = PeerProcess::start(options);
        ASSERT_TRUE(m_server);
        ASSERT_TRUE(m_server->wait_event("ready"));
        m_service = gtk::make_dbus_notifications(
            gtk::DbusServiceContext{"Varnok Test", "net.varnok.test", {}, "varnok-test", "tap", "باز کردن"});
        m_service->add_activation_listener([this](const Json& event) { m_activations.add(event); });
    }

    static NotificationRecord record(int32_t id, std::string title = "Title", std::string body = "Body") {
        NotificationRecord r;
        r.id = id;
        r.title = std::move(title);
        r.body = std::move(body);
        r.extra = Json{{"varnok_link", "/pishkhan/tasks/7"}, {"varnok_notification_id", " abc "}};
        return r;
    }

    Json posted(const NotificationRecord& r) {
        auto status = post_and_wait(*m_service, r);
        EXPECT_TRUE(status) << (status ? "" : status.error());
        auto line = m_server->wait_event("notify");
        EXPECT_TRUE(line);
        return line ? *line : Json();
    }

    void invoke(uint32_t id, const std::string& action) {
        ASSERT_EQ(m_server->request({{"cmd", "invoke"}, {"id", id}, {"action", action}})["ok"], true);
    }

    Activations m_activations; // outlives the service that calls into it
    std::unique_ptr<PeerProcess> m_server;
    std::unique_ptr<NotificationService> m_service;
};

TEST_F(NotificationsTest, PostSendsTheRecordAsANotifyCall) {
    start_server();
    Json call = posted(record(96354, "Hello world", "Some body"));
    EXPECT_EQ(call["app_name"], "Varnok Test");
    EXPECT_EQ(call["replaces_id"], 0);
    EXPECT_EQ(call["app_icon"], "");
    EXPECT_EQ(call["summary"], "Hello world");
    EXPECT_EQ(call["body"], "Some body");
    ASSERT_EQ(call["actions"].size(), 2u);
    EXPECT_EQ(call["actions"][0], "default");
    EXPECT_EQ(call["hints"], (Json{{"desktop-entry", "'varnok-test'"}}));
    EXPECT_EQ(call["expire_timeout"], -1);
}

TEST_F(NotificationsTest, ASecondPostUnderTheSameIdReplacesTheFirst) {
    start_server();
    Json first = posted(record(7, "First"));
    Json second = posted(record(7, "Second"));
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
    for (const Case& c :
         {Case{true, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; &#39;x&#39;"}, Case{false, body}}) {
        SCOPED_TRACE(c.markup);
        start_server(c.markup ? std::vector<std::string>{"--markup"} : std::vector<std::string>{});
        Json call = posted(record(1, "<i>title</i>", body));
        EXPECT_EQ(call["body"], c.expected);
        EXPECT_EQ(call["summary"], "<i>title</i>") << "the summary is never markup";
        // The capabilities are asked once.
        posted(record(2, "t", body));
        EXPECT_EQ(m_server->events("capabilities").size(), 1u);
        m_service.reset();
        m_server.reset();
    }
}

TEST_F(NotificationsTest, ActivationReachesListenersOnAWorkerThread) {
    start_server();
    Json first = posted(record(96354, "Hello", "World"));
    invoke(first["id"], "default");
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
    EXPECT_NE(m_activations.threads[0], std::this_thread::get_id());
}

TEST_F(NotificationsTest, UnknownAndClosedNotificationsAreNotReported) {
    start_server();
    Json first = posted(record(5));
    Json second = posted(record(6));
    invoke(999, "default");
    ASSERT_EQ(m_server->request({{"cmd", "close"}, {"id", first["id"]}, {"reason", 2}})["ok"], true);
    invoke(first["id"], "default");
    invoke(second["id"], "default");
    // Signals arrive in order, so once the last one is in, the earlier ones were dropped.
    ASSERT_TRUE(m_activations.wait_count(1));
    EXPECT_EQ(m_activations.events.size(), 1u);
    EXPECT_EQ(m_activations.events[0]["notification"]["id"], 6);
    // A closed notification is not replaced: the next post under its id is new.
    EXPECT_EQ(posted(record(5))["replaces_id"], 0);
}

TEST_F(NotificationsTest, RefusalsCarryTheServersDescription) {
    start_server({"--refuse", "Do not disturb"});
    auto refused = post_and_wait(*m_service, record(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Do not disturb");

    m_server.reset();
    auto absent = post_and_wait(*m_service, record(1));
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().find("org.freedesktop.Notifications"), std::string::npos) << absent.error();
}

TEST_F(NotificationsTest, PostsFromManyThreadsAndFromAListener) {
    start_server();
    std::vector<std::thread> threads;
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
    m_service->add_activation_listener(
        [&](const Json&) { reposted = bool(post_and_wait(*m_service, record(200, "Again"))); });
    auto first = m_server->wait_event("notify");
    ASSERT_TRUE(first);
    invoke((*first)["id"], "default");
    ASSERT_TRUE(m_server->wait_for([](const Json& line) { return line.value("summary", "") == "Again"; }));
    ASSERT_TRUE(m_activations.wait_count(1));
}

// The outcome of an asynchronous post, as its callback hands it over.
struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Status<>> status;
    std::thread::id thread;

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
    EXPECT_FALSE(hung.settled());
    ASSERT_TRUE(hung.wait(std::chrono::seconds(15)));
    ASSERT_FALSE(*hung.status);
    EXPECT_EQ(hung.status->error(), "the notification server did not answer within 4 seconds");
    EXPECT_NE(hung.thread, std::this_thread::get_id());
    auto hung_methods = [&] {
        std::vector<std::string> methods;
        for (auto& line : m_server->events("hung"))
            methods.push_back(line["method"]);
        return methods;
    };
    EXPECT_EQ(hung_methods(), (std::vector<std::string>{"GetCapabilities", "Notify"}));

    // The same server answering again is not asked its capabilities again: the body goes plain.
    ASSERT_EQ(m_server->request({{"cmd", "hang"}, {"on", false}})["ok"], true);
    Json call = posted(record(2, "t", "<b>"));
    EXPECT_EQ(call["body"], "<b>");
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
    EXPECT_EQ(m_server->events("capabilities").size(), 1u);
}

TEST(NotificationMarkup, EscapesTheFiveSpecialCharacters) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"plain متن", "plain متن"}, Case{"a&b", "a&amp;b"}, Case{"<x>", "&lt;x&gt;"},
                          Case{"\"q\" 's'", "&quot;q&quot; &#39;s&#39;"}, Case{"&amp;", "&amp;amp;"}})
        EXPECT_EQ(gtk::escape_notification_markup(c.in), c.out);
}

} // namespace
