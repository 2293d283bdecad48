// The desktop's ways into the program: the window carries the entry's identifier as its class,
// org.freedesktop.Application on the session bus takes Open and Activate (also starting the program
// through the entry and its D-Bus service file), and the first launch's command-line addresses reach
// the page.

#include "e2e_fixture.h"
#include "e2e_peers.h"
#include "single_instance_private_tmp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "net.varnok.desktop";
constexpr const char* kObjectPath = "/net/varnok/desktop";
constexpr const char* kTitle = "Varnok";

class Desktop : public PrivateTmpSessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "deep-links";
        options.pages = pages_dir() / "shared";
        options.window_manager = true; // closing a window goes through it
        ASSERT_NO_FATAL_FAILURE(open_private_session(std::move(options)));
    }

    void start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {program_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv = m_tmp->wrap(argv);
        ASSERT_NO_FATAL_FAILURE(start_program({argv.begin() + 1, argv.end()}, argv.front()));
        ASSERT_TRUE(m_session->wait_report_step("listening")) << "the page does not listen";
    }

    testing::TrayHost m_tray_host;

    CommandResult call(const std::string& method, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"gdbus",     "call",      "--session",
                                         "--dest",    kIdentifier, "--object-path",
                                         kObjectPath, "--method",  "org.freedesktop.Application." + method};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_session->run(argv);
    }

    // The address lists of the page's deep-link events, once there are `count` of them.
    std::vector<nlohmann::json> deep_links(size_t count) const {
        for (int i = 0; i < 300; ++i) {
            auto links = m_session->report_steps("deep-link");
            if (links.size() >= count) {
                std::vector<nlohmann::json> urls;
                for (auto& link : links)
                    urls.push_back(link["urls"]);
                return urls;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    size_t windows(bool only_visible) const { return m_session->windows(kTitle, only_visible).size(); }

    bool visible() const { return m_session->window_visible(kTitle); }

    bool wait_visible(bool shown) const {
        for (int i = 0; i < 300; ++i) {
            if (visible() == shown)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The bundle's entry and service file as an installer writes them, with the absolute program
    // path, into the user's data folder, which the session bus searches for services. The service is
    // started inside the private /tmp as well.
    fs::path install_entry_and_service() const {
        const std::string program = program_path().string();
        std::string service_program;
        // The bus runs only absolute paths.
        for (auto& part : m_tmp->wrap({program}))
            service_program += service_program.empty() ? "/usr/bin/" + part : " " + part;
        auto install = [](const fs::path& from, const fs::path& to, const std::string& program) {
            std::string text = read_file(from);
            const std::string exec = "Exec=varnok-desktop";
            for (size_t at = 0; (at = text.find(exec, at)) != std::string::npos; at += exec.size())
                text.replace(at + 5, exec.size() - 5, program);
            fs::create_directories(to.parent_path());
            std::ofstream(to) << text;
            return to;
        };
        install(VARNOK_E2E_DBUS_SERVICE,
                m_session->data_home() / "dbus-1" / "services" / (std::string(kIdentifier) + ".service"),
                service_program);
        return install(VARNOK_E2E_DESKTOP_ENTRY,
                       m_session->data_home() / "applications" / (std::string(kIdentifier) + ".desktop"),
                       program);
    }

    // What a desktop session tells its bus at login, so that the programs it starts find it.
    void publish_bus_address() const {
        auto environment = m_session->run(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
             "{'DBUS_SESSION_BUS_ADDRESS': '" + m_session->bus_address() + "'}"});
        ASSERT_EQ(environment.exit_code, 0) << environment.output;
    }
};

TEST_F(Desktop, FirstLaunchReportsItsCommandLineAddressesAndCarriesTheIdentifierAsWindowClass) {
    // As the D-Bus service file starts it, with addresses as the entry's %U passes them; what is no
    // web address is left out, and the rest come normalised, in their order.
    ASSERT_NO_FATAL_FAILURE(start({"--gapplication-service", "HTTPS://Varnok.NET/pishkhan/a b", "no address",
                                   "file:///etc/passwd", "http://example.com/item/7?x=1"}));
    EXPECT_EQ(deep_links(1), std::vector<nlohmann::json>(
                                 {{"https://varnok.net/pishkhan/a%20b", "http://example.com/item/7?x=1"}}));
    EXPECT_NE(
        m_session->program_log().find("deep link dropped: only http and https addresses reach the page: "
                                      "file:///etc/passwd"),
        std::string::npos)
        << m_session->program_log();

    auto window = m_session->wait_window(kTitle);
    ASSERT_TRUE(window);
    EXPECT_EQ(m_session->window_app_id(*window), kIdentifier);
    // X11 also names the instance, which is the identifier as well.
    if (!on_wayland()) {
        auto wm_class = m_session->run({"xprop", "-id", *window, "WM_CLASS"});
        EXPECT_EQ(wm_class.output, "WM_CLASS(STRING) = \"net.varnok.desktop\", \"net.varnok.desktop\"\n");
    }
}

TEST_F(Desktop, OpenReachesTheHiddenWindowsPageAndActivateBringsItBack) {
    testing::write_background_setting(*m_session, true);
    ASSERT_NO_FATAL_FAILURE(m_tray_host.start(*m_session));
    ASSERT_NO_FATAL_FAILURE(start());
    auto window = m_session->wait_window(kTitle);
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(m_tray_host.wait_registered());
    ASSERT_TRUE(m_session->close_window(*window));
    ASSERT_TRUE(wait_visible(false)) << "closing did not hide the window";

    // A script, an inline document or the shell's own scheme never reaches the page.
    auto open = call("Open", {"['javascript:alert(1)', 'https://varnok.net/x', 'data:text/html,x', "
                              "'varnok://local/offline', 'HTTPS://EXAMPLE.com']",
                              "{}"});
    EXPECT_EQ(open.exit_code, 0) << open.output;
    EXPECT_EQ(deep_links(1), std::vector<nlohmann::json>({{"https://varnok.net/x", "https://example.com/"}}));
    // A second address takes the same way through the program's loop, its page and the display: once
    // it reached the page, a window shown for the first would be on the display.
    open = call("Open", {"['https://varnok.net/y']", "{}"});
    EXPECT_EQ(open.exit_code, 0) << open.output;
    EXPECT_EQ(deep_links(2).size(), 2u);
    EXPECT_FALSE(visible()) << "opening an address brought the window forward";

    auto activate = call("Activate", {"{'desktop-startup-id': <'launcher-1_TIME0'>}"});
    EXPECT_EQ(activate.exit_code, 0) << activate.output;
    EXPECT_TRUE(wait_visible(true)) << "Activate did not bring the hidden window back";
    EXPECT_TRUE(m_session->program().running());
}

TEST_F(Desktop, CallsWithBadArgumentsAreRefusedAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    // gdbus checks arguments against the interface before sending, dbus-send sends what it is given.
    const struct {
        bool raw;
        std::string method;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {true, "Open", {"array:int32:1,2"}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {true, "Open", {"array:string:varnok://x"}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {true, "Activate", {"array:string:varnok://x"}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {false, "Open", {"@as []", "{}"}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {false,
         "Open",
         {"['varnok://x']", "{'activation-token': <1>}"},
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {false, "Activate", {"{'desktop-startup-id': <@as []>}"}, "org.freedesktop.DBus.Error.InvalidArgs"},
        {false, "ActivateAction", {"'quit'", "@av []", "{}"}, "org.freedesktop.DBus.Error.NotSupported"},
        {true, "Quit", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> raw = {"dbus-send",     "--session",
                                        "--print-reply", std::string("--dest=") + kIdentifier,
                                        kObjectPath,     "org.freedesktop.Application." + c.method};
        raw.insert(raw.end(), c.args.begin(), c.args.end());
        auto result = c.raw ? m_session->run(raw) : call(c.method, c.args);
        EXPECT_NE(result.exit_code, 0) << c.method << " " << ::testing::PrintToString(c.args);
        EXPECT_NE(result.output.find(c.error), std::string::npos)
            << c.method << " " << ::testing::PrintToString(c.args) << ": " << result.output;
    }
    // The service still answers, and none of the refused calls reached the page.
    EXPECT_EQ(call("Open", {"['https://varnok.net/after']", "{}"}).exit_code, 0);
    EXPECT_EQ(deep_links(1), std::vector<nlohmann::json>({{"https://varnok.net/after"}}));
    EXPECT_TRUE(m_session->program().running());
}

TEST_F(Desktop, LaunchingTheEntryWithAnAddressStartsTheProgramWithIt) {
    const auto entry = install_entry_and_service();
    // gio runs the entry's command line with the address as its %U.
    // Kept until the end: the program runs in the process group of its launcher.
    auto launcher =
        Process::spawn(m_tmp->wrap({"gio", "launch", entry.string(), "https://varnok.net/from-the-entry"}),
                       m_session->env(), m_session->dir() / "gio-launch.log");
    ASSERT_TRUE(launcher) << launcher.error();
    EXPECT_EQ(launcher->wait_exit(30s), 0) << read_file(m_session->dir() / "gio-launch.log");
    EXPECT_TRUE(m_session->wait_window(kTitle)) << "no window";
    EXPECT_EQ(deep_links(1), std::vector<nlohmann::json>({{"https://varnok.net/from-the-entry"}}));
}

TEST_F(Desktop, OpenOnTheBusStartsTheProgramThroughItsServiceFile) {
    install_entry_and_service();
    ASSERT_NO_FATAL_FAILURE(publish_bus_address());
    // Nothing owns the name yet: the bus starts the program, which takes the held call.
    auto open = call("Open", {"['https://varnok.net/started']", "{}"});
    EXPECT_EQ(open.exit_code, 0) << open.output;
    EXPECT_TRUE(m_session->wait_window(kTitle)) << "no window";
    EXPECT_EQ(deep_links(1), std::vector<nlohmann::json>({{"https://varnok.net/started"}}));

    // Once it runs, the same name serves the next call, and no second window opens.
    EXPECT_EQ(call("Open", {"['https://varnok.net/again']", "{}"}).exit_code, 0);
    EXPECT_EQ(deep_links(2),
              std::vector<nlohmann::json>({{"https://varnok.net/started"}, {"https://varnok.net/again"}}));
    EXPECT_EQ(windows(false), 1u);
}

} // namespace
} // namespace varnok::e2e
