// The tray as a panel sees it: a watcher and host on a private bus read the item and its menu and
// click them; the tray runs in this process's default main context.

#include "bus_support.h"
#include "shell/gtk/dbus_services.h"

#include <gtest/gtest.h>

#include <thread>

using namespace varnok;
using namespace varnok::shell;
using namespace varnok::testing;

namespace {

// Drives a tray through a second process on the bus and compares what that process reads, or what
// its clicks cause, with what was passed in. A typical test starts the host, builds the tray with
// its four items, waits for the "registered" event and then sends requests. The tray answers from
// this process's main context, so waits on the host are given pump_main_context; a plain blocking
// wait would leave the tray unable to reply. Handlers store what reaches them in the fixture's
// vectors, and tests that need more behaviour hang it on the two hooks.
const std::string kOpen = "باز کردن ورنوک";
const std::string kCheckUpdate = "بررسی به\u200cروزرسانی";
const std::string kBackground = "اجرای پس\u200cزمینه";
const std::string kQuit = "خروج کامل";

// The four bytes of a pixel differ from each other, so a swapped or dropped channel shows up on
// the bus. The buffer holds 32 × 32 × 4 = 4096 bytes, the size the width and height call for.
varnok::shell::Rgba32 test_icon() {
    varnok::shell::Rgba32 icon{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i)
        icon.rgba.insert(icon.rgba.end(), {0x11, 0x22, 0x33, 0x44});
    return icon;
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override { m_tray = gtk::make_sni_tray(context()); }

    // The shell's one way onto the main thread stands in as a queue on the default main context,
    // counting what goes through it.
    gtk::DbusServiceContext context() {
        // The job queue captures the fixture, so a tray made from this context must not outlive
        // it.
        gtk::DbusServiceContext context{"Varnok Test", "net.varnok.test", {}};
        context.on_main = [this](std::function<void()> job) {
            // Counted on the calling thread before the job is queued, so the number is already
            // right when that thread has been joined, even if the main context has not run yet.
            ++m_on_main_jobs;
            // GLib allows adding a source from any thread. The callback takes only a pointer, so
            // the job moves to the heap. Returning G_SOURCE_REMOVE runs it once, and the destroy
            // notify frees it, also when the source is dropped without having run.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(job)),
                [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        };
        return context;
    }

    // The tray goes first, then the context is pumped, so that jobs still queued run while the
    // fixture they refer to exists.
    void TearDown() override {
        m_tray.reset();
        pump_main_context();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Waiting for
    // "ready" means that a tray built afterwards meets a host that has already reported in.
    std::unique_ptr<PeerProcess> start_host() {
        auto host = PeerProcess::start({peer_program("varnok-test-tray-host")});
        EXPECT_TRUE(host);
        if (host) {
            EXPECT_TRUE(host->wait_event("ready", kPeerTimeout, pump_main_context));
        }
        return host;
    }

    // Leaving checked empty gives a plain item without a mark; true or false gives a check item
    // that starts in that state. A refusal is recorded as a test failure and yields a null
    // pointer.
    std::shared_ptr<MenuItem> item(const std::string& id, const std::string& label,
                                   std::optional<bool> checked = {}) {
        auto created = m_tray->create_item(MenuItemSpec{id, label, true, checked});
        EXPECT_TRUE(created) << (created ? "" : created.error());
        return created ? created.value() : nullptr;
    }

    // The program's four items, with handlers that record what reaches them.
    Status<> build(std::optional<varnok::shell::Rgba32> icon = test_icon(), bool background = true) {
        // Kept apart from the menu list so that tests can call set_checked on the very item the
        // menu shows.
        m_background = item("background", kBackground, background);
        TraySpec spec;
        spec.icon = std::move(icon);
        spec.menu = {item("open", kOpen), item("check-update", kCheckUpdate), m_background,
                     item("quit", kQuit)};
        // The id is recorded before the hook runs, and the hook is looked up at each event, so a
        // test may set it after build. Both steps happen in one callback: once pumping returns
        // with the id recorded, the hook has finished too.
        spec.on_menu_event = [this](Shell&, const std::string& id) {
            m_menu_events.push_back(id);
            if (m_on_menu)
                m_on_menu(id);
        };
        spec.on_icon_event = [this](Shell&, const TrayPointerEvent& event) {
            m_icon_events.push_back(event);
            if (m_on_icon)
                m_on_icon(event);
        };
        return m_tray->create_tray(std::move(spec));
    }

    // The menu layout once the menu is on the bus (its server connects asynchronously).
    Json layout(PeerProcess& host) {
        // An empty menu counts as not there yet and is asked for again. The deadline is checked
        // between requests, so the last one may run past it by its own timeout. When time runs out
        // the failure is recorded here and the caller gets an empty array.
        Json reply;
        auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
        do {
            reply = host.request({{"cmd", "layout"}}, kPeerTimeout, pump_main_context);
            if (reply["ok"] == true && !reply["value"].empty())
                return reply["value"];
            pump_main_context();
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << reply.dump();
        return Json::array();
    }

    // Returns the first entry with exactly this label, or null if there is none. Entries without a
    // label read as "" instead of throwing.
    Json item_in(const Json& items, const std::string& label) {
        for (auto& entry : items)
            if (entry.value("label", "") == label)
                return entry;
        return nullptr;
    }

    // Waits until the menu shows the mark, as the host reads it.
    bool wait_mark(PeerProcess& host, int state) {
        // Asks for a fresh layout each round, because a change of the mark may reach the menu
        // after the call that made it. An item without a mark reads as -1, which matches neither 0
        // nor 1. Running out of time gives false, for the caller to judge.
        auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (item_in(layout(host), kBackground).value("toggle-state", -1) == state)
                return true;
            pump_main_context();
        }
        return false;
    }

    std::unique_ptr<TrayService> m_tray;
    std::shared_ptr<MenuItem> m_background;
    std::vector<std::string> m_menu_events;
    std::vector<TrayPointerEvent> m_icon_events;
    std::function<void(const std::string&)> m_on_menu;
    std::function<void(const TrayPointerEvent&)> m_on_icon;
    std::atomic<int> m_on_main_jobs{0};
};

TEST_F(TrayTest, RegistersWithTheWatcherAndShowsItsProperties) {
    auto host = start_host();
    ASSERT_TRUE(build());
    auto registered = host->wait_event("registered", kPeerTimeout, pump_main_context);
    ASSERT_TRUE(registered);
    // rfind with position 0 can match only at the start, so this is a prefix test. For process
    // 4242 the name must begin with "org.kde.StatusNotifierItem-4242-"; what follows is left open.
    EXPECT_EQ((*registered)["service"].get<std::string>().rfind(
                  "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-", 0),
              0u);
    EXPECT_EQ((*registered)["path"], "/StatusNotifierItem");

    Json properties = host->request({{"cmd", "properties"}}, kPeerTimeout, pump_main_context);
    ASSERT_EQ(properties["ok"], true) << properties.dump();
    const Json& value = properties["value"];
    EXPECT_EQ(value["Category"], "ApplicationStatus");
    EXPECT_EQ(value["Id"], "net.varnok.test");
    EXPECT_EQ(value["Title"], "Varnok Test");
    EXPECT_EQ(value["Status"], "Active");
    EXPECT_EQ(value["ItemIsMenu"], false);
    EXPECT_EQ(value["Menu"], "/MenuBar");
    // One 32×32 image, each pixel RGBA 11 22 33 44 sent as ARGB 44 11 22 33.
    ASSERT_EQ(value["IconPixmap"].size(), 1u);
    EXPECT_EQ(value["IconPixmap"][0][0], 32);
    EXPECT_EQ(value["IconPixmap"][0][1], 32);
    std::string argb = value["IconPixmap"][0][2];
    // The host gives the bytes as hex, two characters each: 4096 bytes make 8192 characters. The
    // 16 characters compared next are the first two pixels.
    ASSERT_EQ(argb.size(), 32u * 32 * 4 * 2);
    EXPECT_EQ(argb.substr(0, 16), "4411223344112233");
}

TEST_F(TrayTest, WithoutAnImageTheItemHasNoPixmap) {
    auto host = start_host();
    ASSERT_TRUE(build(std::nullopt));
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    Json properties = host->request({{"cmd", "properties"}}, kPeerTimeout, pump_main_context);
    // Comparing with an empty array is strict: a missing property would read as null and fail.
    EXPECT_EQ(properties["value"]["IconPixmap"], Json::array());
}

TEST_F(TrayTest, MenuShowsTheItemsInOrderWithTheMark) {
    struct Case {
        bool background;
        int mark;
    };
    for (Case c : {Case{true, 1}, Case{false, 0}}) {
        SCOPED_TRACE(c.background);
        // Each round replaces the tray, because the mark's starting state is fixed when the item
        // is created.
        m_tray = gtk::make_sni_tray(gtk::DbusServiceContext{"Varnok Test", "net.varnok.test", {}});
        auto host = start_host();
        ASSERT_TRUE(build(test_icon(), c.background));
        ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
        Json items = layout(*host);
        ASSERT_EQ(items.size(), 4u) << items.dump();
        EXPECT_EQ(items[0]["label"], kOpen);
        EXPECT_EQ(items[1]["label"], kCheckUpdate);
        EXPECT_EQ(items[2]["label"], kBackground);
        EXPECT_EQ(items[3]["label"], kQuit);
        EXPECT_EQ(items[2]["toggle-type"], "checkmark");
        EXPECT_EQ(items[2]["toggle-state"], c.mark);
        for (int plain : {0, 1, 3}) {
            EXPECT_FALSE(items[plain].contains("toggle-type")) << items[plain].dump();
            // In the menu protocol a missing "enabled" means enabled, so absence is read as true.
            EXPECT_NE(items[plain].value("enabled", true), false);
        }
        // Host and tray are both gone, and the context pumped, before the next round registers
        // again.
        host.reset();
        m_tray.reset();
        pump_main_context();
    }
}

TEST_F(TrayTest, ClickingAnItemCallsTheMenuHandlerWithItsId) {
    auto host = start_host();
    ASSERT_TRUE(build());
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    // The result is dropped; the call is made for its wait, so that the menu is on the bus before
    // the first click looks for a label.
    layout(*host);
    for (const auto& label : {kOpen, kCheckUpdate, kQuit}) {
        Json reply = host->request({{"cmd", "click"}, {"label", label}}, kPeerTimeout, pump_main_context);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    }
    auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    // The predicate never holds, so each call just pumps for its 10 ms. An ok reply is not taken
    // as proof that the handler ran; the third recorded event is.
    while (m_menu_events.size() < 3 && std::chrono::steady_clock::now() < deadline)
        host->wait_for([](const Json&) { return false; }, 10ms, pump_main_context);
    EXPECT_EQ(m_menu_events, (std::vector<std::string>{"open", "check-update", "quit"}));
    EXPECT_EQ(item_in(layout(*host), kBackground)["toggle-state"], 1) << "plain items leave the mark alone";
}

TEST_F(TrayTest, ACheckItemFlipsItsMarkBeforeTheHandlerRuns) {
    auto host = start_host();
    ASSERT_TRUE(build());
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    layout(*host);

    // Without the handler touching it, a click only flips the mark.
    ASSERT_EQ(
        host->request({{"cmd", "click"}, {"label", kBackground}}, kPeerTimeout, pump_main_context)["ok"],
        true);
    // The item was built checked, so one click takes the mark from 1 to 0.
    EXPECT_TRUE(wait_mark(*host, 0));
    EXPECT_EQ(m_menu_events, std::vector<std::string>{"background"});

    // A handler that sets the mark has the last word, so the flip came first.
    m_on_menu = [this](const std::string&) { ASSERT_TRUE(m_background->set_checked(false)); };
    // The mark now stands at 0. Flip first: 0 becomes 1, then the handler sets 0. Handler first: 0
    // stays 0, then the flip leaves 1. Only the first order ends at 0.
    ASSERT_EQ(
        host->request({{"cmd", "click"}, {"label", kBackground}}, kPeerTimeout, pump_main_context)["ok"],
        true);
    auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    // The mark was 0 before this click as well, so wait_mark alone could pass too early. The
    // second event shows that the click has been handled.
    while (m_menu_events.size() < 2 && std::chrono::steady_clock::now() < deadline)
        pump_main_context();
    EXPECT_TRUE(wait_mark(*host, 0));
}

TEST_F(TrayTest, SetCheckedFromAnotherThreadReachesTheMenu) {
    auto host = start_host();
    ASSERT_TRUE(build());
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    // Nothing pumps the main context during the join, so set_checked must return without waiting
    // for the main thread, or the test would hang.
    std::thread([this] { EXPECT_TRUE(m_background->set_checked(false)); }).join();
    EXPECT_EQ(m_on_main_jobs, 1) << "the mark took a way of its own onto the main thread";
    EXPECT_TRUE(wait_mark(*host, 0));
    std::thread([this] { EXPECT_TRUE(m_background->set_checked(true)); }).join();
    EXPECT_EQ(m_on_main_jobs, 2);
    EXPECT_TRUE(wait_mark(*host, 1));
}

TEST_F(TrayTest, PlainItemsHaveNoMarkToSet) {
    auto plain = item("open", kOpen);
    // No tray has been created here: the refusal comes from the item itself, and its message must
    // name the item's id.
    auto set = plain->set_checked(true);
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("open"), std::string::npos);
}

TEST_F(TrayTest, PointerRequestsOfTheHostBecomeIconEvents) {
    auto host = start_host();
    ASSERT_TRUE(build());
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    for (const char* command : {"activate", "secondary-activate", "context-menu", "scroll"}) {
        Json reply = host->request({{"cmd", command}, {"x", 5}, {"y", 7}}, kPeerTimeout, pump_main_context);
        ASSERT_EQ(reply["ok"], true) << command << reply.dump();
    }
    pump_main_context();
    // Four requests are answered, but only three become events: the scroll is accepted and
    // reported to no handler. The order sent gives left, middle, right.
    ASSERT_EQ(m_icon_events.size(), 3u);
    struct Expected {
        const char* button;
    };
    const Expected expected[] = {{"left"}, {"middle"}, {"right"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m_icon_events[i].button, expected[i].button);
    }
}

TEST_F(TrayTest, TheHostsActivationTokenComesBeforeTheClick) {
    std::vector<std::string> tokens;
    m_tray.reset();
    auto with_token = context();
    with_token.activation_token = [&](const std::string& token) { tokens.push_back(token); };
    m_tray = gtk::make_sni_tray(with_token);
    auto host = start_host();
    ASSERT_TRUE(build());
    std::vector<size_t> tokens_at_click;
    // Notes how many tokens had arrived at the moment of each click. A token delivered after its
    // click would give 0 first. The second request carries no token, so the count stays at 1.
    m_on_icon = [&](const TrayPointerEvent&) { tokens_at_click.push_back(tokens.size()); };
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    Json reply = host->request({{"cmd", "activate"}, {"token", "plasma-token-1"}}, kPeerTimeout, pump_main_context);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    reply = host->request({{"cmd", "activate"}}, kPeerTimeout, pump_main_context);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    pump_main_context();
    EXPECT_EQ(tokens, std::vector<std::string>{"plasma-token-1"});
    EXPECT_EQ(tokens_at_click, (std::vector<size_t>{1, 1}));
    m_tray.reset(); // its handlers see this test's locals
    m_on_icon = nullptr;
}

TEST_F(TrayTest, RegistersWithAWatcherThatComesLaterOrRestarts) {
    // Built while the test has no host running, so registration has to happen once one appears.
    ASSERT_TRUE(build());
    pump_main_context();
    auto host = start_host();
    ASSERT_TRUE(host->wait_event("registered", kPeerTimeout, pump_main_context));
    // The tray is left untouched while the host is replaced; the new host must get a registration
    // of its own and still find all four items.
    host.reset();
    auto restarted = start_host();
    ASSERT_TRUE(restarted->wait_event("registered", kPeerTimeout, pump_main_context));
    EXPECT_EQ(layout(*restarted).size(), 4u);
}

TEST_F(TrayTest, RefusesWhatItCannotBuild) {
    auto empty = m_tray->create_item(MenuItemSpec{"", "x", true, {}});
    EXPECT_FALSE(empty);

    // The size calls for 4096 bytes and the buffer has 10, so create_tray must refuse it with an
    // error that mentions the icon.
    varnok::shell::Rgba32 broken{32, 32, std::vector<uint8_t>(10)};
    auto bad_icon = build(broken);
    ASSERT_FALSE(bad_icon);
    EXPECT_NE(bad_icon.error().find("icon"), std::string::npos);

    m_tray = gtk::make_sni_tray(gtk::DbusServiceContext{"Varnok Test", "net.varnok.test", {}});
    ASSERT_TRUE(build());
    // m_tray is still up at this point, and a second tray in the same process is expected to be
    // refused.
    auto second = gtk::make_sni_tray(gtk::DbusServiceContext{"Varnok Test", "net.varnok.test", {}});
    EXPECT_FALSE(second->create_tray(TraySpec{}));
}

} // namespace
