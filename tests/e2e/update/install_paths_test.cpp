// The two ways a user installs the program, each started through its desktop entry as a desktop
// would: the Debian package installed with dpkg (root only) and the release archive's install script
// in the session's private home, which then updates itself over the local HTTPS feed. Each removal
// leaves nothing of the program behind.

#include "installed_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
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
                                          "/usr/share/metainfo"};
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
