// One running instance: a second launch of the real program hands over and ends, and the running
// instance's window comes back; a killed instance's socket is taken over by the next launch.

#include "e2e_fixture.h"
#include "e2e_peers.h"
#include "single_instance_private_tmp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

// In the session's private runtime folder.
const char* kSocketName = "net_varnok_desktop_si.sock";

class SingleInstance : public PrivateTmpSessionTest {
  protected:
    void SetUp() override {
        SessionOptions options;
        options.dashboard = pages_dir() / "plain";
        options.pages = pages_dir() / "shared";
        options.window_manager = true; // closing a window goes through it
        ASSERT_NO_FATAL_FAILURE(open_private_session(std::move(options)));
    }

    testing::TrayHost m_tray_host;

    void start_first() {
        auto argv = m_tmp->wrap({program_path().string()});
        ASSERT_NO_FATAL_FAILURE(start_program({argv.begin() + 1, argv.end()}, argv.front()));
    }

    // Another launch of the program in the same namespace; its exit code, or nothing if it runs on.
    std::optional<int> launch_again(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {program_path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto log = m_session->dir() / ("launch-" + std::to_string(++m_launches) + ".log");
        auto launch = Process::spawn(m_tmp->wrap(argv), m_session->env(), log);
        EXPECT_TRUE(launch) << launch.error();
        if (!launch)
            return std::nullopt;
        auto code = launch->wait_exit(60s);
        EXPECT_EQ(read_file(log), "") << "the second launch wrote output";
        return code;
    }

    std::optional<ino_t> socket_inode() const {
        struct stat file {};
        if (lstat((m_session->dir() / "runtime" / kSocketName).c_str(), &file) != 0 || !S_ISSOCK(file.st_mode))
            return std::nullopt;
        return file.st_ino;
    }

    // Windows titled "Varnok": all of them, or only those shown.
    size_t windows(bool only_visible) const { return m_session->windows("Varnok", only_visible).size(); }

    // Closes the window as its close button does.
    void close_window() {
        auto id = m_session->wait_window("Varnok");
        ASSERT_TRUE(id);
        ASSERT_TRUE(m_session->close_window(*id));
    }

    bool wait_visible(bool visible) const {
        for (int i = 0; i < 600; ++i) {
            if ((windows(true) > 0) == visible)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    int m_launches = 0;
};

TEST_F(SingleInstance, SecondLaunchEndsWithZeroAndBringsTheHiddenWindowBack) {
    // Closing the window only hides it.
    testing::write_background_setting(*m_session, true);
    ASSERT_NO_FATAL_FAILURE(m_tray_host.start(*m_session));

    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(m_session->wait_window("Varnok")) << "the first launch shows no window";
    ASSERT_NO_FATAL_FAILURE(m_tray_host.wait_registered());
    ASSERT_TRUE(socket_inode()) << "the first launch does not listen";

    ASSERT_NO_FATAL_FAILURE(close_window());
    ASSERT_TRUE(wait_visible(false)) << "closing did not hide the window";
    ASSERT_TRUE(m_session->program().running());

    // With an address on its command line, which is handed over and ignored.
    EXPECT_EQ(launch_again({"https://varnok.net/pishkhan/x"}), 0);
    EXPECT_TRUE(wait_visible(true)) << "the hidden window did not come back";
    EXPECT_EQ(windows(false), 1u) << "a second window was opened";
    EXPECT_TRUE(m_session->program().running());

    // Again, while the window is shown: nothing else changes.
    EXPECT_EQ(launch_again(), 0);
    EXPECT_EQ(windows(false), 1u);
}

TEST_F(SingleInstance, SilentPeerDoesNotKeepTheHiddenWindowAway) {
    testing::write_background_setting(*m_session, true);
    ASSERT_NO_FATAL_FAILURE(m_tray_host.start(*m_session));
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(m_session->wait_window("Varnok"));
    ASSERT_NO_FATAL_FAILURE(m_tray_host.wait_registered());
    ASSERT_TRUE(socket_inode());
    ASSERT_NO_FATAL_FAILURE(close_window());
    ASSERT_TRUE(wait_visible(false));

    // A peer of the same user that connects and never speaks, held open through the launch.
    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (m_session->dir() / "runtime" / kSocketName).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);

    EXPECT_EQ(launch_again(), 0);
    EXPECT_TRUE(wait_visible(true)) << "the hidden window did not come back";
    EXPECT_EQ(windows(false), 1u) << "a second window was opened";
    close(silent);
}

TEST_F(SingleInstance, KilledInstancesSocketIsTakenOverByTheNextLaunch) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(m_session->wait_window("Varnok"));
    auto first = socket_inode();
    ASSERT_TRUE(first);

    ::kill(m_session->program().pid(), SIGKILL);
    ASSERT_TRUE(m_session->wait_program_exit(60s));
    ASSERT_TRUE(wait_visible(false));
    EXPECT_EQ(socket_inode(), first) << "the killed instance's socket should still be there";

    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(m_session->wait_window("Varnok")) << "the next launch did not start";
    auto second = socket_inode();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(launch_again(), 0) << "the new instance does not take launches";
    EXPECT_TRUE(m_session->program().running());
}

TEST_F(SingleInstance, QuitRemovesTheSocket) {
    testing::write_background_setting(*m_session, false);
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_TRUE(m_session->wait_window("Varnok"));
    ASSERT_TRUE(socket_inode());
    // Closing the last window with background running off ends the program normally.
    ASSERT_NO_FATAL_FAILURE(close_window());
    EXPECT_EQ(m_session->wait_program_exit(60s), 0);
    EXPECT_FALSE(std::filesystem::exists(m_session->dir() / "runtime" / kSocketName));
}

} // namespace
} // namespace varnok::e2e
