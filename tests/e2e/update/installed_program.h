#pragma once

// What the tests of an installed copy share (the Debian package installed with dpkg or upgraded by apt,
// the user install): a session whose launches run in a private /tmp where one can be made, the program
// started through its desktop entry as a desktop would, the version it reports, its end, and the
// listings that prove a removal left nothing of it behind.

#include "e2e_fixture.h"
#include "single_instance_private_tmp.h"
#include "update_feed.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnok::e2e {

// dpkg runs ldconfig and start-stop-daemon from the administrator's folders.
inline const std::string kAdminPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Every path under the folder, relative to it.
inline std::set<std::string> listing(const std::filesystem::path& root) {
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        paths.insert(std::filesystem::relative(it->path(), root).string());
    return paths;
}

// The paths of `after` not in `before` that name the program, leaving out the kept user data.
inline std::vector<std::string> ours_left(const std::set<std::string>& before,
                                          const std::set<std::string>& after,
                                          const std::vector<std::string>& user_data = {}) {
    std::vector<std::string> left;
    for (const auto& path : after) {
        if (before.count(path) || path.find("varnok") == std::string::npos)
            continue;
        bool kept = false;
        for (const auto& folder : user_data)
            kept = kept || path == folder || path.starts_with(folder + "/");
        if (!kept)
            left.push_back(path);
    }
    return left;
}

// The one .deb file the build left in the folder; empty if none.
inline std::filesystem::path only_deb_in(const std::filesystem::path& folder) {
    std::filesystem::path deb;
    std::error_code error;
    for (const auto& child : std::filesystem::directory_iterator(folder, error))
        if (child.path().extension() == ".deb")
            deb = child.path();
    return deb;
}

// The system's package database knows the program's package.
inline bool package_known() {
    return std::system("dpkg-query -W varnok-desktop >/dev/null 2>&1") == 0;
}

// Purges the program's package, however a test ended.
inline void purge_package() {
    (void)std::system((kAdminPath + " dpkg --purge varnok-desktop >/dev/null 2>&1").c_str());
}

// A session on the update page. The program keeps its single-instance socket in /tmp: where possible,
// this session's launches run in a private one.
class UpdatePageSessionTest : public PrivateTmpSessionTest {
  protected:
    void open_update_session() {
        SessionOptions options;
        options.dashboard = VARNOK_UPDATE_E2E_PAGES "/update";
        options.pages = pages_dir() / "shared";
        ASSERT_NO_FATAL_FAILURE(open_session_private_where_possible(std::move(options)));
    }
};

// An installed copy started through its desktop entry, and ended at the end of the test.
class InstalledProgramTest : public UpdatePageSessionTest {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_update_session()); }
    void TearDown() override {
        quit();
        m_launch.reset();
        UpdatePageSessionTest::TearDown();
    }

    // Opens the entry as a desktop does, once it passes the desktop's own check, and waits for the
    // program's window.
    void launch(const std::filesystem::path& entry) {
        auto valid = m_session->run({"desktop-file-validate", entry.string()});
        EXPECT_EQ(valid.exit_code, 0) << valid.output;
        std::vector<std::string> argv = {"gio", "launch", entry.string()};
        if (m_tmp)
            argv = m_tmp->wrap(argv);
        auto launcher = Process::spawn(argv, m_session->env(), m_session->dir() / "gio-launch.log");
        ASSERT_TRUE(launcher) << launcher.error();
        m_launch = std::make_unique<Process>(std::move(*launcher));
        auto window = m_session->wait_window("Varnok", 90s);
        ASSERT_TRUE(window) << "no window; gio launch said: "
                            << read_file(m_session->dir() / "gio-launch.log");
        auto pid = m_session->window_pid(*window);
        ASSERT_TRUE(pid) << "the window's process is not known";
        m_pid = *pid;
    }

    bool context_reported(const std::string& version) {
        return m_session
            ->wait_report(
                [&](const nlohmann::json& line) {
                    return line.is_object() && line.value("step", "") == "context" &&
                           line.contains("value") && line["value"].is_object() &&
                           line["value"].value("version", "") == version;
                },
                180s)
            .has_value();
    }

    // The program is no child of ours: it is asked to end by its process id, and waited for.
    void quit() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 200 && ::kill(m_pid, 0) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (::kill(m_pid, 0) == 0)
            ::kill(m_pid, SIGKILL);
        EXPECT_NE(::kill(m_pid, 0), 0) << "the program did not end";
        m_pid = -1;
    }

    std::unique_ptr<Process> m_launch;
    pid_t m_pid = -1;
};

} // namespace varnok::e2e
