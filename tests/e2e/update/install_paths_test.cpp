// The two ways a user installs the program, each started through its desktop entry as a desktop
// would: the Debian package installed with dpkg (root only) and the release archive's install script
// in the session's private home, which then updates itself over the local HTTPS feed. Each removal
// leaves nothing of the program behind.

#include "installed_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kEntry = "net.varnok.desktop.desktop";

class InstallPathsTest : public InstalledProgramTest {
  protected:
    CommandResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 120s) {
        return m_session->run(argv, timeout);
    }
};

// Removes the package at the end, also when the test failed half way.
struct PackageGuard {
    bool installed = false;
    ~PackageGuard() {
        if (installed)
            purge_package();
    }
};

// dpkg waits for no lock: another package tool at work is waited for a while.
CommandResult dpkg(Session& session, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", kAdminPath, "dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult result;
    for (int attempt = 0; attempt < 60; ++attempt) {
        result = session.run(argv, 300s);
        if (result.exit_code != 2 || result.output.find("lock") == std::string::npos)
            break;
        std::this_thread::sleep_for(5s);
    }
    return result;
}

TEST_F(InstallPathsTest, DebianPackageInstallsStartsThroughItsEntryAndGoesWithoutTrace) {
    if (geteuid() != 0)
        GTEST_SKIP() << "installing a Debian package needs root";
    // The package database is the machine's: a run of this test in another build folder waits.
    auto machine = MachineLock::take("system-package", 400s);
    ASSERT_TRUE(machine) << machine.error();
    if (package_known())
        GTEST_SKIP() << "a varnok-desktop package is installed on this system already; not touching it";
    const fs::path deb = only_deb_in(kBuilt / "deb");
    ASSERT_FALSE(deb.empty()) << "the test package was not built";

    const std::vector<fs::path> places = {"/opt",
                                          "/usr/bin",
                                          "/usr/share/applications",
                                          "/usr/share/icons/hicolor",
                                          "/usr/share/dbus-1/services",
                                          "/usr/share/metainfo",
                                          "/usr/share/doc",
                                          "/usr/share/man/man1",
                                          "/usr/share/lintian/overrides",
                                          "/etc/apt"};
    std::map<fs::path, std::set<std::string>> before;
    for (const auto& place : places)
        before[place] = listing(place);

    PackageGuard guard;
    auto installed = dpkg(*m_session, {"--install", deb.string()});
    guard.installed = true;
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    EXPECT_TRUE(fs::exists("/opt/varnok-desktop/share/varnok-desktop/package-managed"));
    EXPECT_EQ(fs::read_symlink("/usr/bin/varnok-desktop"), "/opt/varnok-desktop/bin/varnok-desktop");
    std::string entry = read_file("/usr/share/applications/" + kEntry);
    EXPECT_NE(entry.find("\nExec=/opt/varnok-desktop/bin/varnok-desktop"), std::string::npos) << entry;
    // Software centres find it with its version.
    std::string metainfo = read_file("/usr/share/metainfo/net.varnok.desktop.metainfo.xml");
    EXPECT_NE(metainfo.find("<release version=\"0.1.5\""), std::string::npos) << metainfo;
    // The documentation a Debian user looks for: the command's manual, the terms and the changes.
    auto manual = m_session->run({"man", "-w", "varnok-desktop"});
    EXPECT_EQ(manual.output, "/usr/share/man/man1/varnok-desktop.1.gz\n") << manual.output;
    EXPECT_TRUE(fs::exists("/usr/share/doc/varnok-desktop/copyright"));
    auto changes = m_session->run({"env", kAdminPath, "apt-get", "changelog", "varnok-desktop"}, 60s);
    EXPECT_NE(changes.output.find("varnok-desktop (0.1.5) stable; urgency=medium\n"), std::string::npos)
        << changes.output;

    ASSERT_NO_FATAL_FAILURE(launch("/usr/share/applications/" + kEntry));
    EXPECT_TRUE(context_reported("0.1.5"));
    quit();

    auto purged = dpkg(*m_session, {"--purge", "varnok-desktop"});
    ASSERT_EQ(purged.exit_code, 0) << purged.output;
    guard.installed = false;
    for (const auto& place : places)
        EXPECT_EQ(ours_left(before[place], listing(place)), std::vector<std::string>{}) << place;
    EXPECT_FALSE(fs::exists("/opt/varnok-desktop"));
}

#ifdef VARNOK_E2E_LINTIAN
// Debian's package checker on the package as built: no error or warning but the tags whose reasons the
// package gives in its overrides (its bundle in /opt, its own apt source and pin).
TEST(DebianPackageCheck, LintianFindsNothingButTheExplainedTags) {
    const fs::path deb = only_deb_in(kBuilt / "deb");
    ASSERT_FALSE(deb.empty()) << "the test package was not built";
    const std::string command = std::string(VARNOK_E2E_LINTIAN) +
                                " --tag-display-limit 0 --show-overrides '" + deb.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // Its exit status counts the overridden tags it was asked to show: the lines are judged instead.
    ::pclose(pipe);

    const std::set<std::string> explained = {"dir-or-file-in-opt", "package-installs-apt-sources",
                                             "package-installs-apt-preferences"};
    std::set<std::string> overridden;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // "X: varnok-desktop: tag [where]"; N: lines are the overrides' reasons and lintian's notes.
        if (line.size() < 3 || line[1] != ':' || line[0] == 'N')
            continue;
        const auto tag_at = line.find(": ", 3);
        const std::string tag = line.substr(tag_at + 2, line.find(' ', tag_at + 2) - tag_at - 2);
        if (line[0] == 'O' && explained.count(tag))
            overridden.insert(tag);
        else
            ADD_FAILURE() << line;
    }
    // Each override matched what it is for (and lintian ran at all).
    EXPECT_EQ(overridden, explained) << output;
}
#endif

TEST_F(InstallPathsTest, UserInstallStartsThroughItsEntryUpdatesItselfAndUninstallsWithoutTrace) {
    // The release archive as a user unpacks it: the 0.1.5 bundle with its scripts.
    fs::path unpacked = m_session->dir() / "Downloads" / "varnok desktop";
    fs::create_directories(unpacked);
    fs::copy(kBuilt / "bundle-0.1.5" / "varnok-desktop", unpacked / "varnok-desktop",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(fs::exists(unpacked / "varnok-desktop" / "install"))
        << "the test bundle has no install script";
    auto feed = start_feed(*m_session, kBuilt / "feed");
    ASSERT_TRUE(feed) << feed.error();

    // The session's home and XDG folders, before anything was installed.
    const fs::path root = m_session->dir();
    const std::vector<std::string> folders = {"home", "data", "config", "cache"};
    auto everything = [&] {
        std::set<std::string> paths;
        for (const auto& folder : folders)
            for (const auto& path : listing(root / folder))
                paths.insert(folder + "/" + path);
        return paths;
    };
    const auto before = everything();
    const std::vector<std::string> user_data = {"data/net.varnok.desktop", "config/net.varnok.desktop",
                                                "cache/net.varnok.desktop"};

    // A folder of the user's choice, with a space in its name: the entry must quote the path.
    const fs::path bundle = m_session->home() / "My Apps" / "varnok-desktop";
    auto installed =
        run({"sh", (unpacked / "varnok-desktop" / "install").string(), "--prefix", bundle.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    EXPECT_EQ(fs::read_symlink(m_session->home() / ".local" / "bin" / "varnok-desktop"),
              bundle / "bin" / "varnok-desktop");

    ASSERT_NO_FATAL_FAILURE(launch(m_session->data_home() / "applications" / kEntry));
    ASSERT_TRUE(context_reported("0.1.5"));
    // The update page installs what the check found; the program starts again as 0.2.0, from the
    // same folder, which the user may write without a password.
    ASSERT_TRUE(context_reported("0.2.0"));
    EXPECT_EQ(read_file(bundle / "bin" / "varnok-desktop-gui"),
              read_file(kBuilt / "bundle-0.2.0" / "varnok-desktop" / "bin" / "varnok-desktop-gui"));
    EXPECT_TRUE(fs::exists(bundle / "share" / "varnok-desktop" / "installed"))
        << "the update lost the record";
    // On trial after one run with a page: the previous bundle stays. The process the entry started runs
    // the launcher now, which passes the end on to the new version and counts nothing.
    EXPECT_TRUE(fs::exists(bundle.parent_path() / "varnok-desktop.previous"));
    quit();

    auto removed = run({"sh", (bundle / "uninstall").string()});
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    EXPECT_FALSE(fs::exists(bundle.parent_path())) << "the folder install made for the bundle stayed";
    auto after = everything();
    EXPECT_EQ(ours_left(before, after, user_data), std::vector<std::string>{});
    EXPECT_TRUE(after.count("data/net.varnok.desktop")) << "the user's data went";

    // Installed again, in the default folder, and removed with the user's data: nothing of the program
    // is left at all.
    ASSERT_EQ(run({"sh", (unpacked / "varnok-desktop" / "install").string()}).exit_code, 0);
    auto purged =
        run({"sh", (m_session->data_home() / "varnok-desktop" / "uninstall").string(), "--remove-user-data"});
    ASSERT_EQ(purged.exit_code, 0) << purged.output;
    EXPECT_EQ(ours_left(before, everything()), std::vector<std::string>{});
}

} // namespace
} // namespace varnok::e2e
