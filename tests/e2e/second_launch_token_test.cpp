// A second launch in a desktop session: its socket is in the user's private runtime folder, an older
// version listening in /tmp is still found, and the desktop's startup token of the launch reaches the
// window it brings back.

#include "e2e_fixture.h"
#include "e2e_peers.h"
#include "launcher/instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

namespace varnok::e2e {
namespace {

const std::string kSocketName = "net_varnok_desktop_si.sock";

class SecondLaunch : public SessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "plain";
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_session(std::move(options)));
    }

    // Another launch with `extra` in its environment; its exit code, or nothing if it runs on.
    std::optional<int> launch_again(const Env& extra = {}) {
        Env env = m_session->env();
        for (auto& [key, value] : extra)
            env[key] = value;
        auto log = m_session->dir() / ("launch-" + std::to_string(++m_launches) + ".log");
        auto launch = Process::spawn({program_path().string()}, env, log);
        EXPECT_TRUE(launch) << launch.error();
        if (!launch)
            return std::nullopt;
        return launch->wait_exit(60s);
    }

    int m_launches = 0;
};

TEST_F(SecondLaunch, SocketIsInTheRuntimeFolderAndAnOlderInstanceInTmpIsFound) {
    // An older version's running instance, listening where every version before did.
    const std::string shared = "/tmp/" + kSocketName;
    unlink(shared.c_str());
    int older = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, shared.c_str());
    ASSERT_EQ(bind(older, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(listen(older, 4), 0);
    auto received = std::async(std::launch::async, [older] {
        int connection = accept(older, nullptr, nullptr);
        auto message = connection >= 0 ? instance::receive_message(connection) : std::nullopt;
        if (connection >= 0)
            close(connection);
        return message;
    });
    EXPECT_EQ(launch_again({{"DESKTOP_STARTUP_ID", "older_TIME5"}}), 0) << "the launch did not hand over";
    ASSERT_EQ(received.wait_for(60s), std::future_status::ready);
    auto message = received.get();
    ASSERT_TRUE(message);
    auto decoded = instance::decode_launch_message(*message);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args.at(0), program_path().string());
    EXPECT_EQ(decoded->activation_token, "older_TIME5");
    EXPECT_FALSE(std::filesystem::exists(m_session->dir() / "runtime" / kSocketName))
        << "the launch listens beside the older instance";
    close(older);
    unlink(shared.c_str());

    // Without one, the program listens in the runtime folder, and /tmp stays empty.
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(m_session->wait_window("Varnok")) << "the launch shows no window";
    struct stat file {};
    EXPECT_EQ(lstat((m_session->dir() / "runtime" / kSocketName).c_str(), &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_FALSE(std::filesystem::exists(shared));
    EXPECT_EQ(launch_again(), 0);
    EXPECT_TRUE(m_session->program().running());
}

// The window a second launch brings back carries the launch's startup id, which ends the launch's
// startup notification under X11 and lets the compositor give it the focus under Wayland.
TEST_F(SecondLaunch, HandsItsStartupIdToTheWindowItBringsBack) {
    testing::write_background_setting(*m_session, true);
    testing::TrayHost tray_host;
    ASSERT_NO_FATAL_FAILURE(tray_host.start(*m_session));
    ASSERT_NO_FATAL_FAILURE(start_program());
    auto window = m_session->wait_window("Varnok");
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(tray_host.wait_registered());
    ASSERT_TRUE(m_session->close_window(*window));
    ASSERT_TRUE(testing::wait_window_hidden(*m_session, "Varnok"));

    const std::string id = "varnok-launcher-42-host-varnok-desktop-0_TIME" + std::to_string(time(nullptr) % 100000);
    EXPECT_EQ(launch_again({{"DESKTOP_STARTUP_ID", id}}), 0);
    auto shown = m_session->wait_window("Varnok");
    ASSERT_TRUE(shown) << "the hidden window did not come back";
    if (!on_wayland()) {
        std::string startup_id;
        for (int i = 0; i < 100 && startup_id.find(id) == std::string::npos; ++i) {
            startup_id = m_session->run({"xprop", "-id", *shown, "_NET_STARTUP_ID"}).output;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(startup_id, "_NET_STARTUP_ID(UTF8_STRING) = \"" + id + "\"\n");
    }
}

} // namespace
} // namespace varnok::e2e
