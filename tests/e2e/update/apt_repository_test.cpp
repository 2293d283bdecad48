// The Debian package updated by the package manager from its own signed repository: the current
// package installed with dpkg, the next release published to the repository (served over http on
// this machine) signed by the standby key, then `apt-get update` and `apt-get install --only-upgrade`
// bring it, while another package name the repository offers is refused; after `apt remove` the
// source still verifies, and a purge leaves nothing of the program behind. The package's own source
// file (its keys inline) and pin are what apt uses; apt is pointed at a private list of sources,
// preferences, lists and cache, so the machine's own sources are never read and nothing but this
// machine's repository is reached. Installs into the system: root only.

#include "installed_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPackage = "varnok-desktop";
const fs::path kSources = "/etc/apt/sources.list.d/varnok-desktop.sources";
const fs::path kPin = "/etc/apt/preferences.d/varnok-desktop.pref";
const std::string kEntry = "/usr/share/applications/net.varnok.desktop.desktop";

// Puts the machine back however the test ended: the package purged, and its source and pin gone
// (neither was there before the test, or it would have been skipped).
struct MachineGuard {
    ~MachineGuard() {
        if (package_known())
            purge_package();
        std::error_code error;
        fs::remove(kSources, error);
        fs::remove(kPin, error);
    }
};

class AptRepositoryTest : public InstalledProgramTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InstalledProgramTest::SetUp());
        // apt's private state: no sources but the one the test puts here, its own lists and cache.
        m_apt = m_session->dir() / "apt";
        for (const auto* folder :
             {"sources.list.d", "preferences.d", "lists/partial", "cache/archives/partial"})
            fs::create_directories(m_apt / folder);
        std::ofstream(m_apt / "sources.list").flush();
        m_repo = m_session->dir() / "repository";
    }

    CommandResult admin(std::vector<std::string> argv, std::chrono::milliseconds timeout = 300s) {
        argv.insert(argv.begin(), {"env", kAdminPath, "DEBIAN_FRONTEND=noninteractive"});
        return m_session->run(argv, timeout);
    }

    // apt's private state: sources, preferences, lists and cache.
    std::vector<std::string> apt_options() {
        return {"-o", "Dir::Etc::sourcelist=" + (m_apt / "sources.list").string(),
                "-o", "Dir::Etc::sourceparts=" + (m_apt / "sources.list.d").string(),
                "-o", "Dir::Etc::preferences=" + (m_apt / "preferences").string(),
                "-o", "Dir::Etc::preferencesparts=" + (m_apt / "preferences.d").string(),
                "-o", "Dir::State::Lists=" + (m_apt / "lists").string(),
                "-o", "Dir::Cache=" + (m_apt / "cache").string()};
    }

    CommandResult apt_get(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"apt-get", "-q", "-y"};
        for (const auto& option : apt_options())
            argv.push_back(option);
        argv.insert(argv.end(), {"-o", "Dir::State::extended_states=" + (m_apt / "extended_states").string(),
                                 "-o", "Acquire::Languages=none",
                                 // Another package tool at work is waited for.
                                 "-o", "DPkg::Lock::Timeout=300"});
        argv.insert(argv.end(), args.begin(), args.end());
        return admin(argv);
    }

    // The version of `package` apt would install, as `apt-cache policy` says it.
    std::string candidate(const std::string& package = kPackage) {
        std::vector<std::string> argv = {"apt-cache"};
        for (const auto& option : apt_options())
            argv.push_back(option);
        argv.insert(argv.end(), {"policy", package});
        auto policy = admin(argv);
        auto at = policy.output.find("Candidate: ");
        if (at == std::string::npos)
            return "";
        at += 11;
        return policy.output.substr(at, policy.output.find('\n', at) - at);
    }

    std::string installed_version(const std::string& package = kPackage) {
        auto query = admin({"dpkg-query", "-W", "-f", "${Version}", package});
        return query.exit_code == 0 ? query.output : "";
    }

    CommandResult publish(const fs::path& key, const std::vector<fs::path>& debs) {
        std::vector<std::string> argv = {"bash",   VARNOK_APT_E2E_REPO_TOOL, "publish", "--key", key.string(),
                                         "--repo", m_repo.string()};
        for (const auto& deb : debs)
            argv.push_back(deb.string());
        return m_session->run(argv, 120s);
    }

    fs::path m_apt, m_repo;
};

TEST_F(AptRepositoryTest, PackageUpgradesFromItsSignedRepositoryAndPurgeLeavesNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "installing a Debian package needs root";
    // The package database is the machine's: the other package test, or a run in another build folder,
    // waits.
    auto machine = MachineLock::take("system-package", std::chrono::seconds(400));
    ASSERT_TRUE(machine) << machine.error();
    if (package_known() || fs::exists(kSources) || fs::exists(kPin))
        GTEST_SKIP() << "a varnok-desktop package or its source is on this system already; not touching it";
    const fs::path current = only_deb_in(kBuilt / "deb");
    const fs::path next = only_deb_in(kBuilt / ("deb-" VARNOK_APT_E2E_NEXT));
    ASSERT_FALSE(current.empty() || next.empty()) << "the test packages were not built";
    const fs::path key = kBuilt / "apt-key" / "secret.asc";
    const fs::path standby = kBuilt / "apt-key" / "standby.asc";
    // Another name in the repository, a newer version of a package every system has: a stand-in that
    // the pin must keep out (it is only ever simulated).
    const fs::path other_root = m_session->dir() / "login-package";
    fs::create_directories(other_root / "DEBIAN");
    std::ofstream(other_root / "DEBIAN" / "control")
        << "Package: login\nVersion: 1:99.0\nArchitecture: all\nMaintainer: Test <test@localhost>\n"
           "Description: stand-in\n stand-in\n";
    const fs::path other = m_session->dir() / "login_99.0_all.deb";
    auto other_built =
        m_session->run({"dpkg-deb", "--root-owner-group", "--build", other_root.string(), other.string()});
    ASSERT_EQ(other_built.exit_code, 0) << other_built.output;
    const std::string system_login = installed_version("login");

    const std::vector<fs::path> places = {"/opt",
                                          "/usr/bin",
                                          "/usr/share/applications",
                                          "/usr/share/icons/hicolor",
                                          "/usr/share/dbus-1/services",
                                          "/usr/share/metainfo",
                                          "/usr/share/keyrings",
                                          "/etc/apt",
                                          "/var/lib/apt/lists",
                                          "/var/cache/apt/archives",
                                          "/var/lib/dpkg/info"};
    std::map<fs::path, std::set<std::string>> before;
    for (const auto& place : places)
        before[place] = listing(place);

    // The repository as published so far: the current release.
    auto published = publish(key, {current});
    ASSERT_EQ(published.exit_code, 0) << published.output;
    auto server =
        m_session->start_server({VARNOK_APT_E2E_PORT, {}, {}, {"--feed", m_repo.string(), "--quiet"}});
    ASSERT_TRUE(server) << server.error();

    MachineGuard guard;
    auto installed = admin({"dpkg", "--install", current.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    const std::string sources = read_file(kSources);
    EXPECT_NE(sources.find("\nURIs: " VARNOK_APT_E2E_URL "\n"), std::string::npos) << sources;
    EXPECT_NE(sources.find("\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n"), std::string::npos)
        << sources;
    EXPECT_NE(read_file(kPin).find("Pin: origin \"127.0.0.1\"\nPin-Priority: -1\n"), std::string::npos);
    auto conffiles = admin({"dpkg-query", "-W", "-f", "${Conffiles}", kPackage});
    for (const auto& file : {kSources, kPin})
        EXPECT_NE(conffiles.output.find(file.string() + " "), std::string::npos) << conffiles.output;

    // apt reads the package's own source and pin, and no others.
    fs::copy_file(kSources, m_apt / "sources.list.d" / kSources.filename());
    fs::copy_file(kPin, m_apt / "preferences.d" / kPin.filename());
    auto updated = apt_get({"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.output;
    ASSERT_EQ(updated.output.find("Err:"), std::string::npos) << updated.output;
    EXPECT_EQ(candidate(), VARNOK_APT_E2E_CURRENT);

    // The next release signed by a key the package does not carry is refused, and nothing is offered.
    const fs::path stranger = m_session->dir() / "stranger.asc";
    auto made =
        m_session->run({"sh", "-c",
                        "export GNUPGHOME=\"$1\"; mkdir -m 700 \"$1\" && gpg --batch --quiet --passphrase '' "
                        "--quick-gen-key 'Stranger <stranger@localhost>' ed25519 sign never && "
                        "gpg --batch --armor --export-secret-keys > \"$2\"; status=$?; "
                        "gpgconf --kill all; exit $status",
                        "sh", (m_session->dir() / "stranger-gnupg").string(), stranger.string()},
                       60s);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    published = publish(stranger, {next});
    ASSERT_EQ(published.exit_code, 0) << published.output;
    updated = apt_get({"update"});
    EXPECT_NE(updated.output.find("NO_PUBKEY"), std::string::npos) << updated.output;
    EXPECT_EQ(candidate(), VARNOK_APT_E2E_CURRENT);
    // apt keeps the refused file to resume it by a range request; the test server ignores If-Range
    // (a real one sends the whole file when it changed), so the kept file goes.
    fs::remove_all(m_apt / "lists" / "partial");
    fs::create_directories(m_apt / "lists" / "partial");

    // Published as the standby key signs it, once the release key is replaced: the package manager
    // brings it, and nothing else the repository offers.
    published = publish(standby, {next, other});
    ASSERT_EQ(published.exit_code, 0) << published.output;
    updated = apt_get({"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.output;
    ASSERT_EQ(updated.output.find("Err:"), std::string::npos) << updated.output;
    EXPECT_EQ(candidate(), VARNOK_APT_E2E_NEXT);
    EXPECT_EQ(candidate("login"), system_login);
    auto upgrade_all = apt_get({"--simulate", "upgrade"});
    EXPECT_EQ(upgrade_all.exit_code, 0) << upgrade_all.output;
    EXPECT_EQ(upgrade_all.output.find("Inst login"), std::string::npos) << upgrade_all.output;
    // A name the system does not have is not there for apt at all.
    fs::path new_name_root = m_session->dir() / "new-package";
    fs::create_directories(new_name_root / "DEBIAN");
    std::ofstream(new_name_root / "DEBIAN" / "control")
        << "Package: varnok-extra\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@localhost>\n"
           "Description: stand-in\n stand-in\n";
    const fs::path new_name = m_session->dir() / "varnok-extra_1.0_all.deb";
    ASSERT_EQ(
        m_session
            ->run({"dpkg-deb", "--root-owner-group", "--build", new_name_root.string(), new_name.string()})
            .exit_code,
        0);
    ASSERT_EQ(publish(standby, {new_name}).exit_code, 0);
    ASSERT_EQ(apt_get({"update"}).exit_code, 0);
    auto refused = apt_get({"--simulate", "install", "varnok-extra"});
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_NE(refused.output.find("no installation candidate"), std::string::npos) << refused.output;
    auto upgraded = apt_get({"install", "--only-upgrade", kPackage});
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.output;
    EXPECT_EQ(installed_version(), VARNOK_APT_E2E_NEXT);
    EXPECT_TRUE(fs::exists(m_apt / "cache" / "archives" / next.filename()))
        << "not fetched from the repository";
    EXPECT_TRUE(fs::exists(kSources) && fs::exists(kPin)) << "the upgrade lost the source or its pin";

    // It is the next release that starts.
    ASSERT_NO_FATAL_FAILURE(launch(kEntry));
    EXPECT_TRUE(context_reported(VARNOK_APT_E2E_NEXT));
    quit();

    // Removed but not purged, the package leaves its source and pin, and the source still verifies the
    // repository (its keys are in it): apt update stays clean.
    auto removed = apt_get({"remove", kPackage});
    ASSERT_EQ(removed.exit_code, 0) << removed.output;
    ASSERT_TRUE(fs::exists(kSources) && fs::exists(kPin));
    fs::copy_file(kSources, m_apt / "sources.list.d" / kSources.filename(),
                  fs::copy_options::overwrite_existing);
    fs::remove_all(m_apt / "lists");
    fs::create_directories(m_apt / "lists" / "partial");
    updated = apt_get({"update"});
    EXPECT_EQ(updated.exit_code, 0) << updated.output;
    for (const auto* complaint : {"Err:", "GPG error", "NO_PUBKEY", "not signed"})
        EXPECT_EQ(updated.output.find(complaint), std::string::npos) << complaint << " in\n"
                                                                     << updated.output;
    EXPECT_EQ(candidate(), VARNOK_APT_E2E_NEXT);

    auto purged = apt_get({"purge", kPackage});
    ASSERT_EQ(purged.exit_code, 0) << purged.output;
    EXPECT_FALSE(package_known()) << "dpkg still knows the package";
    EXPECT_FALSE(fs::exists(kSources));
    EXPECT_FALSE(fs::exists(kPin));
    EXPECT_FALSE(fs::exists("/opt/varnok-desktop"));
    for (const auto& place : places)
        EXPECT_EQ(ours_left(before[place], listing(place)), std::vector<std::string>{}) << place;
}

} // namespace
} // namespace varnok::e2e
