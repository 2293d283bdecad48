#include "fixtures.h"
#include "https_server.h"
#include "update/archive.h"
#include "update/trial.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using K = ArchiveEntry::Kind;

struct Chunk {
    size_t length;
    std::optional<std::uint64_t> total;
    bool operator==(const Chunk&) const = default;
};

// A real HTTPS server, keys of the real minisign tool, and an installed bundle in a temporary folder.
class InstallTest : public testing::Test {
  protected:
    // The bundle's folder goes under `parent` (the system's temporary folder when empty).
    explicit InstallTest(const fs::path& parent = {}) : m_folder(parent) {}

    static void SetUpTestSuite() {
        s_keys = new test::TempFolder();
        s_key = new test::MinisignKey(s_keys->path() / "release");
        s_other = new test::MinisignKey(s_keys->path() / "other");
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
        delete s_keys;
    }

    void SetUp() override {
        ASSERT_FALSE(m_folder.path().empty()) << "no temporary folder";
        ASSERT_TRUE(m_server.ok()) << "the local HTTPS server did not start";
        ASSERT_TRUE(s_key->ok()) << "minisign could not make keys";
        m_bundle = test::make_bundle(m_folder.path(), "old program");
        m_before = test::snapshot(m_bundle);
    }

    // Publishes `archive` signed with `signature` and runs check + download-and-install.
    Status<> publish_and_install(const std::string& archive, const std::string& signature,
                                 const InstallOptions& options = {}) {
        m_server.serve("/latest.json", 200,
                       R"({"version": "0.2.0", "platforms": {"linux-x86_64-app": {"url": ")" +
                           m_server.url("/app.tar.gz") + R"(", "signature": ")" + signature + R"("}}})");
        if (!m_archive_served)
            m_server.serve("/app.tar.gz", 200, archive, "application/gzip");
        return run_install(options);
    }

    Status<> run_install(const InstallOptions& options = {}) {
        auto updater = Updater::create({{m_server.url("/latest.json")},
                                        s_key->pubkey_setting(),
                                        m_server.ca_file(),
                                        std::chrono::seconds(30),
                                        m_next_pubkey},
                                       *Version::parse("0.1.5"));
        if (!updater)
            return Status<>::failure(updater.error());
        auto found = updater->check();
        if (!found)
            return Status<>::failure(found.error());
        if (!*found)
            return Status<>::failure("no update");
        return updater->download_and_install(
            **found,
            [this](size_t length, std::optional<std::uint64_t> total) {
                m_chunks.push_back({length, total});
            },
            [this] { ++m_downloaded; }, Result<fs::path>(m_bundle), options);
    }

    void expect_untouched() {
        EXPECT_EQ(test::snapshot(m_bundle), m_before);
        // Nothing left next to the bundle either.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_folder.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }

    // After an install: the new bundle, the one it replaced kept beside it with the record of the pair,
    // and nothing else.
    void expect_previous_kept(const std::map<std::string, std::string>& previous) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_folder.path()))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"varnok-desktop", "varnok-desktop.previous",
                                                ".varnok-desktop.trial"}));
        EXPECT_EQ(test::snapshot(trial::previous_of(m_bundle)), previous);
        auto inspection = trial::inspect(m_bundle);
        EXPECT_EQ(inspection.state, trial::State::OnTrial);
        EXPECT_EQ(inspection.record.version, "0.2.0");
        EXPECT_EQ(inspection.record.previous, "0.1.5");
    }

    static inline test::TempFolder* s_keys = nullptr;
    static inline test::MinisignKey* s_key = nullptr;
    static inline test::MinisignKey* s_other = nullptr;

    test::HttpsServer m_server;
    test::TempFolder m_folder;
    fs::path m_bundle;
    std::map<std::string, std::string> m_before;
    std::vector<Chunk> m_chunks;
    int m_downloaded = 0;
    bool m_archive_served = false;
    std::string m_next_pubkey;
};

// Hands `path` and everything under it to another user, as if that user had made them.
void give_away(const fs::path& path, uid_t uid = 4242) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& e : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
        }
    }
}

TEST_F(InstallTest, InstallsTheNewBundleKeepingLinksAndTimes) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        std::string archive = test::make_bundle_archive(legacy ? "new program (legacy)" : "new program");
        auto installed =
            publish_and_install(archive, s_key->sign(archive, "timestamp:1\tversion:0.2.0", legacy));
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"),
                  legacy ? "new program (legacy)" : "new program");
        EXPECT_FALSE(fs::exists(m_bundle / "share" / "applications"));
        EXPECT_EQ(fs::read_symlink(m_bundle / "share" / "program-link"), "../bin/varnok-desktop");
        struct stat st {};
        ASSERT_EQ(lstat((m_bundle / "share" / "notes.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000004);
        ASSERT_EQ(lstat((m_bundle / "bin" / "varnok-desktop").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(stat(m_bundle.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);     // the archive said 0700
        EXPECT_GT(st.st_mtim.tv_sec, 1600000000); // touched
        // The bundle replaced last time made way for the one replaced now.
        expect_previous_kept(m_before);
        m_before = test::snapshot(m_bundle);
        EXPECT_EQ(m_downloaded, 1);
        m_downloaded = 0;
    }
}

// The user install script's record of what it wrote outside the bundle outlives an update; the
// archive's own files are what the new bundle holds otherwise.
TEST_F(InstallTest, TheInstallRecordIsCarriedIntoTheNewBundle) {
    const std::string record = "varnok-desktop install record 1\nlink /home/u/.local/bin/varnok-desktop\n";
    test::write_file(m_bundle / kInstallRecord, record);
    std::string archive = test::make_bundle_archive("new program");
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "new program");
    EXPECT_EQ(test::read_file(m_bundle / kInstallRecord), record);
}

// While the signing key is replaced, an archive signed by the next key installs; by neither, it does not.
TEST_F(InstallTest, AnArchiveSignedByTheNextKeyInstalls) {
    m_next_pubkey = s_other->pubkey_setting();
    std::string archive = test::make_bundle_archive("signed by the next key");
    auto installed = publish_and_install(archive, s_other->sign(archive, "version:0.2.0"));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "signed by the next key");
}

TEST_F(InstallTest, MoveAsideWhenTheSwapIsNotAvailable) {
    std::string archive = test::make_bundle_archive("moved in");
    InstallOptions options;
    options.allow_exchange = false;
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"), options);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "moved in");
    expect_previous_kept(m_before);
}

TEST_F(InstallTest, ChunksAreReportedAsTheyArrive) {
    std::string archive = test::make_bundle_archive("x");
    ASSERT_LT(archive.size(), 8292u);
    std::string body = archive + std::string(8292 - archive.size(), '\0'); // zeros after the gzip stream
    std::string signature = s_key->sign(body, "version:0.2.0");

    m_archive_served = true;
    m_server.serve_chunks("/app.tar.gz", body, {4096, 4096, 100}, true);
    auto installed = publish_and_install(body, signature);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(m_chunks, (std::vector<Chunk>{{4096, 8292}, {4096, 8292}, {100, 8292}}));
}

TEST_F(InstallTest, WithoutContentLengthTheTotalIsUnknown) {
    std::string archive = test::make_bundle_archive("chunked");
    m_archive_served = true;
    m_server.serve_chunks("/app.tar.gz", archive, {archive.size() / 2, archive.size() - archive.size() / 2},
                          false);
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_TRUE(installed.ok()) << installed.error();
    ASSERT_FALSE(m_chunks.empty());
    size_t sum = 0;
    for (const auto& c : m_chunks) {
        EXPECT_EQ(c.total, std::nullopt);
        sum += c.length;
    }
    EXPECT_EQ(sum, archive.size());
}

TEST_F(InstallTest, ArchiveNotFound) {
    std::string archive = test::make_bundle_archive("x");
    m_archive_served = true;
    m_server.serve("/app.tar.gz", 404, "no such file", "text/plain");
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Download request failed with status: 404 Not Found");
    EXPECT_TRUE(m_chunks.empty());
    EXPECT_EQ(m_downloaded, 0);
    expect_untouched();
}

TEST_F(InstallTest, StatusWithoutAKnownReason) {
    std::string archive = test::make_bundle_archive("x");
    m_archive_served = true;
    m_server.serve("/app.tar.gz", 599, "", "text/plain");
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Download request failed with status: 599 <unknown status code>");
}

TEST_F(InstallTest, ConnectionDroppedMidBody) {
    std::string archive = test::make_bundle_archive(std::string(50000, 'z'));
    m_archive_served = true;
    m_server.serve_dropped("/app.tar.gz", archive, archive.size() / 2);
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with("error reading response body")) << installed.error();
    EXPECT_EQ(m_downloaded, 0);
    expect_untouched();
}

// Cut in the middle of a file's data, so that the reader meets the damage.
std::string damaged_archive() {
    std::string noise(200000, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::string archive = test::make_bundle_archive(noise);
    archive.resize(archive.size() / 2);
    return archive;
}

struct Refusal {
    const char* name;
    std::vector<ArchiveEntry> entries; // empty: a damaged archive
    const char* comment;
    bool other_key;
    const char* error; // a prefix
};

class InstallRefused : public InstallTest, public testing::WithParamInterface<Refusal> {};

TEST_P(InstallRefused, LeavesTheBundleUntouched) {
    std::string archive;
    if (GetParam().entries.empty()) {
        archive = damaged_archive();
    } else {
        archive = test::make_tar_gz(GetParam().entries);
    }
    const test::MinisignKey& signer = GetParam().other_key ? *s_other : *s_key;
    auto installed = publish_and_install(archive, signer.sign(archive, GetParam().comment));
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with(GetParam().error)) << installed.error();
    // The whole archive was received before anything was judged.
    size_t received = 0;
    for (const auto& c : m_chunks)
        received += c.length;
    EXPECT_EQ(received, archive.size());
    expect_untouched();
}

const std::vector<ArchiveEntry> kGood = {{K::Dir, "varnok-desktop/"},
                                         {K::File, "varnok-desktop/bin/varnok-desktop", "new"}};

INSTANTIATE_TEST_SUITE_P(
    BeforeTheSwap, InstallRefused,
    testing::Values(
        Refusal{"AnotherKey", kGood, "version:0.2.0", true,
                "The signature was created with a different key than the one provided"},
        Refusal{"WrongSignedVersion", kGood, "timestamp:1\tversion:0.1.9", false,
                "The update was signed for version 0.1.9 but the update endpoint announced version 0.2.0."},
        Refusal{"DamagedArchive", {}, "version:0.2.0", false, ""},
        Refusal{"DotDotEntry",
                {{K::Dir, "varnok-desktop/"}, {K::File, "varnok-desktop/../escaped", "x"}},
                "version:0.2.0",
                false,
                "the update archive holds an entry outside its folder: `varnok-desktop/../escaped`"},
        Refusal{"AbsoluteEntry",
                {{K::Dir, "varnok-desktop/"}, {K::File, "/tmp/varnok-escaped", "x"}},
                "version:0.2.0",
                false,
                "the update archive holds an entry outside its folder: `/tmp/varnok-escaped`"},
        Refusal{"LinkPointingOut",
                {{K::Dir, "varnok-desktop/"}, {K::Symlink, "varnok-desktop/etc", "../../../etc"}},
                "version:0.2.0",
                false,
                "the update archive holds a link that points outside its folder"},
        Refusal{"AbsoluteLink",
                {{K::Dir, "varnok-desktop/"}, {K::Symlink, "varnok-desktop/etc", "/etc"}},
                "version:0.2.0",
                false,
                "the update archive holds a link that points outside its folder"},
        // Each link alone reads as inside; through the first, the second climbs three levels above.
        Refusal{"LinkClimbingThroughAnotherLink",
                {{K::Dir, "app/"},
                 {K::Dir, "app/p/"},
                 {K::Dir, "app/p/q/"},
                 {K::Symlink, "app/p/q/u", "../.."},
                 {K::Symlink, "app/w", "p/q/u/../../../OUTSIDE"}},
                "version:0.2.0",
                false,
                "the update archive holds a link that points outside its folder: `app/w`"},
        Refusal{"LinkClimbingThroughALinkMadeLater",
                {{K::Dir, "app/"},
                 {K::Dir, "app/p/"},
                 {K::Dir, "app/p/q/"},
                 {K::Symlink, "app/w", "p/q/u/../../../OUTSIDE"},
                 {K::Symlink, "app/p/q/u", "../.."}},
                "version:0.2.0",
                false,
                "the update archive holds a link that points outside its folder: `app/w`"},
        // Packaging makes no hard links; one carrying data of its own would write it into the file it names.
        Refusal{"HardLinkCarryingData",
                {{K::Dir, "varnok-desktop/"},
                 {K::Dir, "varnok-desktop/bin/"},
                 {K::File, "varnok-desktop/bin/varnok-desktop", "new", 0755},
                 {K::Hardlink, "varnok-desktop/bin/varnok-other", "varnok-desktop/bin/varnok-desktop", 0755,
                  1700000000, 0, 0, "data of the link"}},
                "version:0.2.0",
                false,
                "the update archive holds a hard link, which an update never carries: "
                "`varnok-desktop/bin/varnok-other`"},
        Refusal{"HardLink",
                {{K::Dir, "varnok-desktop/"},
                 {K::File, "varnok-desktop/a", "new"},
                 {K::Hardlink, "varnok-desktop/b", "varnok-desktop/a"}},
                "version:0.2.0",
                false,
                "the update archive holds a hard link"},
        Refusal{"TwoTopLevelFolders",
                {{K::Dir, "varnok-desktop/"}, {K::Dir, "other/"}},
                "version:0.2.0",
                false,
                "the update archive must hold exactly one top-level folder"},
        Refusal{"TopLevelFile",
                {{K::File, "varnok-desktop", "x"}},
                "version:0.2.0",
                false,
                "the update archive must hold exactly one top-level folder"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, DamagedArchiveGivesTheReadersText) {
    std::string archive = damaged_archive();
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_FALSE(installed.ok());
    EXPECT_FALSE(installed.error().empty());
    expect_untouched();
}

TEST_F(InstallTest, NoBundleToReplace) {
    std::string archive = test::make_bundle_archive("x");
    m_server.serve("/latest.json", 200,
                   R"({"version": "0.2.0", "url": ")" + m_server.url("/app.tar.gz") + R"(", "signature": ")" +
                       s_key->sign(archive, "version:0.2.0") + R"("})");
    m_server.serve("/app.tar.gz", 200, archive);
    auto updater =
        Updater::create({{m_server.url("/latest.json")}, s_key->pubkey_setting(), m_server.ca_file()},
                        *Version::parse("0.1.5"));
    auto found = updater->check();
    ASSERT_TRUE(found.ok() && *found);
    auto installed = updater->download_and_install(**found, {}, {}, find_bundle_root("/usr/local/varnok"));
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with("the running program is not inside an installed bundle"));
}

TEST_F(InstallTest, ArchiveOnlyOverHttps) {
    std::string archive = test::make_bundle_archive("x");
    m_server.serve("/latest.json", 200,
                   R"({"version": "0.2.0", "url": "http://localhost:)" + std::to_string(m_server.port()) +
                       R"(/app.tar.gz", "signature": ")" + s_key->sign(archive, "version:0.2.0") + R"("})");
    m_server.serve("/app.tar.gz", 200, archive);
    auto installed = run_install();
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with("error sending request for url (http://localhost:"))
        << installed.error();
    EXPECT_TRUE(m_chunks.empty());
    expect_untouched();
}

// Links that pass through other links but stay inside are kept.
TEST_F(InstallTest, LinksThroughLinksThatStayInsideAreKept) {
    std::string archive = test::make_tar_gz({{K::Dir, "app/"},
                                             {K::Dir, "app/p/"},
                                             {K::Dir, "app/p/q/"},
                                             {K::Symlink, "app/p/q/u", "../.."},
                                             {K::Symlink, "app/v", "p/q/u/bin"},
                                             {K::Dir, "app/bin/"},
                                             {K::File, "app/bin/varnok-desktop", "new", 0755}});
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(m_bundle / "v" / "varnok-desktop"), "new");
}

// Installed as root, nothing keeps the archive's owners or its setuid, setgid, sticky or world-write bits.
TEST_F(InstallTest, OwnersAndSpecialBitsAreNotKept) {
    long me = static_cast<long>(geteuid()), my_group = static_cast<long>(getegid());
    std::string archive = test::make_tar_gz({
        {K::Dir, "varnok-desktop/", "", 0755},
        {K::Dir, "varnok-desktop/bin/", "", 01777, 1700000000, me, my_group},
        {K::File, "varnok-desktop/bin/varnok-desktop", "new", 04755, 1700000000, me, my_group},
        {K::File, "varnok-desktop/bin/varnok-group", "g", 02775, 1700000000, me, my_group},
        {K::File, "varnok-desktop/bin/varnok-other", "o", 0666, 1700000000, 4242, 4242},
    });
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"));
    ASSERT_TRUE(installed.ok()) << installed.error();
    for (auto [name, mode] : std::vector<std::pair<std::string, unsigned>>{{"bin", 0755},
                                                                           {"bin/varnok-desktop", 0755},
                                                                           {"bin/varnok-group", 0755},
                                                                           {"bin/varnok-other", 0644}}) {
        struct stat st {};
        ASSERT_EQ(lstat((m_bundle / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
        EXPECT_EQ(st.st_uid, geteuid()) << name;
        EXPECT_EQ(st.st_gid, getegid()) << name;
    }
}

// An update replaces the whole bundle folder: only a folder that is provably ours qualifies.
TEST(BundleRoot, OnlyAFolderThatIsProvablyOurs) {
    test::TempFolder folder;
    fs::path bundle = test::make_bundle(folder.path(), "program");
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    auto refused = [](const fs::path& root) { return std::string(kNotOurBundle) + root.string(); };

    struct Case {
        std::string executable;
        std::string refusal; // empty: accepted
    };
    std::vector<Case> cases = {
        {(bundle / "bin" / "varnok-desktop").string(), ""},
        {"/usr/bin/varnok-desktop-gui", refused("/usr")},
        {"/usr/local/bin/varnok-desktop-gui", refused("/usr/local")},
        {"/opt/bin/varnok-desktop-gui", refused("/opt")},
        {home + "/bin/varnok-desktop-gui", refused(home)},
        {home + "/.local/bin/varnok-desktop-gui", refused(home + "/.local")},
        {"/opt/varnok-desktop/bin/varnok-desktop", refused("/opt/varnok-desktop")}, // no marker there
        {"/usr/games/varnok-desktop", "the running program is not inside an installed bundle"},
        {"bin/varnok-desktop", "the running program is not inside an installed bundle"},
        {"/bin/varnok-desktop", "the running program is not inside an installed bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        auto root = find_bundle_root(c.executable);
        if (c.refusal.empty()) {
            ASSERT_TRUE(root.ok()) << root.error();
            EXPECT_EQ(*root, bundle);
        } else {
            ASSERT_FALSE(root.ok());
            EXPECT_TRUE(root.error().starts_with(c.refusal)) << root.error();
        }
    }

    // The scripts a release archive carries at its root and its D-Bus session service are the bundle's own.
    struct Addition {
        const char* name;
        std::function<void(const fs::path&)> add;
    };
    std::vector<Addition> additions = {
        {"install and uninstall scripts",
         [](const fs::path& b) {
             test::write_file(b / "install", "#!/bin/sh\n");
             test::write_file(b / "uninstall", "#!/bin/sh\n");
         }},
        {"the session service",
         [](const fs::path& b) {
             test::write_file(b / "share" / "dbus-1" / "services" / "net.varnok.desktop.service",
                              "[D-BUS Service]\n");
         }},
        {"the package's marker", [](const fs::path& b) { test::write_file(b / kPackageManagedMarker, ""); }},
    };
    for (const auto& a : additions) {
        SCOPED_TRACE(a.name);
        test::TempFolder other;
        fs::path b = test::make_bundle(other.path(), "program");
        a.add(b);
        auto root = find_bundle_root(b / "bin" / "varnok-desktop");
        EXPECT_TRUE(root.ok() && *root == b) << (root.ok() ? root->string() : root.error());
    }

    // A real bundle made unlike ours in one way each time is refused too.
    struct Spoil {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    std::vector<Spoil> spoils = {
        {"no marker", [](const fs::path& b) { fs::remove(b / kBundleMarker); }},
        {"another marker",
         [](const fs::path& b) { test::write_file(b / kBundleMarker, "some other bundle\n"); }},
        {"marker is a link",
         [](const fs::path& b) {
             test::write_file(b / "share" / "varnok-desktop" / "elsewhere",
                              std::string(kBundleMarkerContent));
             fs::remove(b / kBundleMarker);
             fs::create_symlink("elsewhere", b / kBundleMarker);
         }},
        {"a shared prefix's folders", [](const fs::path& b) { fs::create_directories(b / "lib"); }},
        {"another program in bin", [](const fs::path& b) { test::write_file(b / "bin" / "python3", "x"); }},
        {"other data in share", [](const fs::path& b) { fs::create_directories(b / "share" / "man"); }},
        {"another file at the top", [](const fs::path& b) { test::write_file(b / "configure", "x"); }},
        {"an install folder", [](const fs::path& b) { fs::create_directories(b / "install"); }},
        {"uninstall is a link",
         [](const fs::path& b) {
             test::write_file(b / "share" / "varnok-desktop" / "uninstall", "x");
             fs::create_symlink("share/varnok-desktop/uninstall", b / "uninstall");
         }},
        {"system D-Bus services",
         [](const fs::path& b) { fs::create_directories(b / "share" / "dbus-1" / "system-services"); }},
        {"D-Bus folder is a link",
         [](const fs::path& b) {
             fs::create_directories(b / "share" / "varnok-desktop" / "services");
             fs::create_symlink("varnok-desktop", b / "share" / "dbus-1");
         }},
    };
    for (const auto& s : spoils) {
        SCOPED_TRACE(s.name);
        test::TempFolder other;
        fs::path b = test::make_bundle(other.path(), "program");
        s.spoil(b);
        auto root = find_bundle_root(b / "bin" / "varnok-desktop");
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.error(), refused(b));
    }

    // Even a complete bundle is refused where it is the home folder.
    const char* saved = std::getenv("HOME");
    std::string saved_home = saved ? saved : "";
    setenv("HOME", bundle.c_str(), 1);
    auto at_home = find_bundle_root(bundle / "bin" / "varnok-desktop");
    if (saved)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_FALSE(at_home.ok());
    EXPECT_EQ(at_home.error(), refused(bundle));
}

// The helper run with administrator rights must lie where only root can change anything on its way.
TEST(RootOwnedPath, EveryFolderDownFromTheRootAndTheHelper) {
    fs::path parent = test::root_owned_parent();
    if (parent.empty() || geteuid() != 0)
        GTEST_SKIP() << "needs root and a root-owned folder to work in";
    auto refused = [](const fs::path& at) { return std::string(kHelperNotRootOwned) + at.string(); };

    struct Case {
        const char* name;
        std::function<void(const fs::path& base)> prepare;
        std::string refused_at; // relative to the base folder; "-": accepted
    };
    std::vector<Case> cases = {
        {"all root's, writable by root only", {}, "-"},
        {"a group that may not write",
         [](const fs::path& b) { ASSERT_EQ(chown((b / "a").c_str(), 0, 4242), 0); }, "-"},
        {"a folder of another user",
         [](const fs::path& b) { ASSERT_EQ(chown((b / "a").c_str(), 4242, 0), 0); }, "a"},
        {"a folder of another user deeper down",
         [](const fs::path& b) { ASSERT_EQ(chown((b / "a" / "b").c_str(), 4242, 4242), 0); }, "a/b"},
        {"a group-writable folder", [](const fs::path& b) { fs::permissions(b / "a", fs::perms(0775)); },
         "a"},
        {"an other-writable folder",
         [](const fs::path& b) { fs::permissions(b / "a" / "b", fs::perms(0757)); }, "a/b"},
        {"a shared folder with the sticky bit",
         [](const fs::path& b) { fs::permissions(b / "a", fs::perms(01777)); }, "a"},
        {"the helper of another user",
         [](const fs::path& b) { ASSERT_EQ(chown((b / "a" / "b" / "helper").c_str(), 4242, 0), 0); },
         "a/b/helper"},
        {"a group-writable helper",
         [](const fs::path& b) { fs::permissions(b / "a" / "b" / "helper", fs::perms(0775)); }, "a/b/helper"},
        {"a link on the way",
         [](const fs::path& b) {
             fs::rename(b / "a", b / "real");
             fs::create_symlink("real", b / "a");
         },
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder base(parent);
        fs::create_directories(base.path() / "a" / "b");
        fs::permissions(base.path() / "a", fs::perms(0755));
        fs::permissions(base.path() / "a" / "b", fs::perms(0755));
        test::write_file(base.path() / "a" / "b" / "helper", "#!/bin/sh\n");
        fs::permissions(base.path() / "a" / "b" / "helper", fs::perms(0755));
        if (c.prepare)
            c.prepare(base.path());
        auto owned = check_root_owned_path(base.path() / "a" / "b" / "helper");
        if (c.refused_at == "-") {
            EXPECT_TRUE(owned.ok()) << owned.error();
        } else {
            EXPECT_EQ(owned.ok() ? "accepted" : owned.error(), refused(base.path() / c.refused_at));
        }
    }

    // The system's temporary folder is writable by everyone, and a relative path proves nothing.
    test::TempFolder in_tmp;
    test::write_file(in_tmp.path() / "helper", "x");
    EXPECT_FALSE(check_root_owned_path(in_tmp.path() / "helper").ok());
    EXPECT_EQ(check_root_owned_path("usr/bin/true").error(), refused("usr/bin/true"));
    EXPECT_EQ(check_root_owned_path("/usr/../tmp/x").error(), refused("/usr/../tmp/x"));
}

struct Elevation {
    enum class Setup {
        Plain,
        HelperMissing,
        // A bundle the user owns in a folder the user may not write: the user could swap the helper.
        UserOwnedBundle,
        // The stand-in pkexec is only on PATH, and the program keeps its own elevation command.
        PkexecOnlyOnPath,
    };
    const char* name;
    const char* pkexec; // the stand-in pkexec script's body
    const char* error;  // a prefix of the answer; "@" is replaced by the bundle folder
    Setup setup = Setup::Plain;
};

// The user may not write next to the bundle (see the probe program for how that is made); the bundle lies
// in a folder only root may change, with its own helper. A stand-in pkexec answers as the real one does
// in each case.
class UnwritableFolder : public InstallTest, public testing::WithParamInterface<Elevation> {
  protected:
    UnwritableFolder() : InstallTest(test::root_owned_parent()) {}
    void SetUp() override {
        InstallTest::SetUp();
        if (GetParam().setup != Elevation::Setup::HelperMissing) {
            fs::remove_all(m_bundle);
            m_bundle = test::make_bundle(m_folder.path(), "old program", VARNOK_UPDATE_HELPER);
        }
        if (GetParam().setup == Elevation::Setup::UserOwnedBundle)
            give_away(m_bundle);
        m_before = test::snapshot(m_bundle);
    }
};

TEST_P(UnwritableFolder, AsksForAdministratorRights) {
    std::string archive = test::make_bundle_archive("x");
    std::string signature = s_key->sign(archive, "version:0.2.0");
    m_server.serve("/latest.json", 200,
                   R"({"version": "0.2.0", "url": ")" + m_server.url("/app.tar.gz") + R"(", "signature": ")" +
                       signature + R"("})");
    m_server.serve("/app.tar.gz", 200, archive);
    test::TempFolder stand_in;
    fs::path ran = stand_in.path() / "ran";
    test::write_file(stand_in.path() / "pkexec",
                     "#!/bin/sh\n: > '" + ran.string() + "'\n" + GetParam().pkexec + "\n");
    fs::permissions(stand_in.path() / "pkexec", fs::perms(0755));
    bool on_path_only = GetParam().setup == Elevation::Setup::PkexecOnlyOnPath;
    fs::path helper = m_bundle / "libexec" / "varnok-update-install";
    auto probe =
        test::run_program({VARNOK_UPDATE_UNWRITABLE_PROBE, m_folder.path().string(), m_bundle.string(),
                           m_server.url("/latest.json"), s_key->pubkey_setting(), m_server.ca_file(),
                           helper.string(), stand_in.path().string(), on_path_only ? "default" : "stand-in"});
    ASSERT_EQ(probe.exit_code, 0) << probe.output;
    if (probe.output == "skip")
        GTEST_SKIP() << "no private mount namespace here";
    std::string error = GetParam().error;
    if (auto at = error.find('@'); at != std::string::npos)
        error.replace(at, 1, m_bundle.string());
    EXPECT_TRUE(probe.output.starts_with(error)) << probe.output;
    EXPECT_EQ(fs::exists(ran), GetParam().setup == Elevation::Setup::Plain)
        << "pkexec started, or did not start, against the rule";
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Pkexec, UnwritableFolder,
    testing::Values(
        // The authentication prompt is dismissed: pkexec then exits with 126.
        Elevation{"PromptDismissed", "exit 126", "Authentication failed or was cancelled"},
        Elevation{"NotAuthorized",
                  "echo 'Error executing command as another user: Not authorized' >&2; echo >&2; "
                  "echo 'This incident has been reported.' >&2; exit 127",
                  "Authentication failed or was cancelled"},
        Elevation{
            "NoAuthenticationAgent",
            "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
            "برنامه\u200cای برای پرسیدن گذرواژه مدیر سیستم در دسترس نیست"},
        Elevation{"HelperNotRunnable", "echo \"Cannot run program $1: Permission denied\" >&2; exit 127",
                  "ابزار نصب به\u200cروزرسانی با دسترسی مدیر اجرا نشد: Cannot run program "},
        Elevation{"HelperMissing", "exit 0",
                  "ابزار نصب به\u200cروزرسانی با دسترسی مدیر اجرا نشد: ", Elevation::Setup::HelperMissing},
        Elevation{"UserOwnedBundle", "exit 0",
                  "به\u200cروزرسانی با دسترسی مدیر سیستم انجام نمی\u200cشود، چون این پوشه یا فایل از آن مدیر "
                  "سیستم نیست یا دیگران می\u200cتوانند آن را تغییر دهند: @",
                  Elevation::Setup::UserOwnedBundle},
        // Whatever the real pkexec then answers, the one first on PATH is never asked.
        Elevation{"PkexecOnlyOnPath", "exit 0", "", Elevation::Setup::PkexecOnlyOnPath}),
    [](const auto& info) { return std::string(info.param.name); });

// The helper that pkexec runs, copied into a bundle as a release installs it. It uses only the key built
// into it, replaces only the bundle it lies in, and checks the archive file again before installing it.
class PrivilegedHelper : public InstallTest {
  protected:
    // The helper checks that only root could have changed it: its bundle lies in a folder of root's.
    PrivilegedHelper() : InstallTest(test::root_owned_parent()) {}
    void SetUp() override {
        InstallTest::SetUp();
        ASSERT_TRUE(m_builtin.ok()) << "the helper's test key is missing";
        fs::remove_all(m_bundle);
        m_bundle = test::make_bundle(m_folder.path(), "old program", VARNOK_UPDATE_TEST_HELPER);
        m_before = test::snapshot(m_bundle);
        m_archive = test::make_bundle_archive("by the helper");
        m_file = m_scratch.path() / "update.tar.gz";
        test::write_file(m_file, m_archive);
    }
    test::ProgramRun run_helper(const std::vector<std::string>& args, fs::path helper = {}) {
        std::vector<std::string> argv = {
            (helper.empty() ? m_bundle / "libexec" / "varnok-update-install" : helper)};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv);
    }

    test::MinisignKey m_builtin{VARNOK_UPDATE_TEST_HELPER_KEY, true};
    test::MinisignKey m_builtin_next{VARNOK_UPDATE_TEST_HELPER_NEXT_KEY, true};
    test::TempFolder m_scratch{test::root_owned_parent()};
    std::string m_archive;
    fs::path m_file;
};

TEST_F(PrivilegedHelper, VerifiesAgainBeforeInstalling) {
    std::string signature = m_builtin.sign(m_archive, "version:0.2.0");
    test::write_file(m_file, m_archive + "tampered");
    auto refused = run_helper({m_file.string(), signature, "0.2.0"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "The signature verification failed\n");
    expect_untouched();

    test::write_file(m_file, m_archive);
    auto done = run_helper({m_file.string(), signature, "0.2.0"});
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "by the helper");
}

// Not even with administrator rights does a system package's copy replace itself.
TEST_F(PrivilegedHelper, RefusesAPackageManagedCopy) {
    test::write_file(m_bundle / kPackageManagedMarker, "");
    m_before = test::snapshot(m_bundle);
    auto refused = run_helper({m_file.string(), m_builtin.sign(m_archive, "version:0.2.0"), "0.2.0"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, std::string(kPackageManaged) + "\n");
    expect_untouched();
}

TEST_F(PrivilegedHelper, RefusesAnotherKeyAnotherFolderOrAnOlderVersion) {
    std::string signature = m_builtin.sign(m_archive, "version:0.2.0");
    // Somewhere that is not a bundle, holding a copy of the helper.
    fs::path elsewhere = m_scratch.path() / "elsewhere";
    fs::create_directories(elsewhere / "libexec");
    fs::copy_file(VARNOK_UPDATE_TEST_HELPER, elsewhere / "libexec" / "varnok-update-install");
    test::write_file(elsewhere / "precious", "kept");
    auto elsewhere_before = test::snapshot(elsewhere);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path helper;
        int exit_code;
        std::string output; // a prefix
    };
    std::vector<Case> cases = {
        // The caller's key is no longer an argument, and one signed by another key fails.
        {"another key",
         {m_file.string(), s_other->sign(m_archive, "version:0.2.0"), "0.2.0"},
         {},
         1,
         "The signature was created with a different key than the one provided"},
        {"a key and a folder given as before",
         {m_file.string(), elsewhere.string(), s_other->pubkey_setting(),
          s_other->sign(m_archive, "version:0.2.0"), "0.2.0"},
         {},
         2,
         "usage: varnok-update-install ARCHIVE SIGNATURE VERSION"},
        {"a helper outside a bundle",
         {m_file.string(), signature, "0.2.0"},
         elsewhere / "libexec" / "varnok-update-install",
         1,
         std::string(kNotOurBundle) + elsewhere.string()},
        {"the installed version again",
         {m_file.string(), m_builtin.sign(m_archive, "version:0.1.5"), "0.1.5"},
         {},
         1,
         std::string(kNotNewerThanInstalled)},
        {"an older version",
         {m_file.string(), m_builtin.sign(m_archive, "version:0.1.0"), "0.1.0"},
         {},
         1,
         std::string(kNotNewerThanInstalled)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_helper(c.args, c.helper);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_TRUE(run.output.starts_with(c.output)) << run.output;
        expect_untouched();
        EXPECT_EQ(test::snapshot(elsewhere), elsewhere_before);
    }
}

// The helper carries both keys of a build that is replacing its signing key; the different-key text
// stays for an archive signed by neither (above).
TEST_F(PrivilegedHelper, AcceptsTheNextBuiltInKey) {
    ASSERT_TRUE(m_builtin_next.ok()) << "the helper's second test key is missing";
    auto done = run_helper({m_file.string(), m_builtin_next.sign(m_archive, "version:0.2.0"), "0.2.0"});
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "by the helper");
}

// Started some other way than by the program, the helper checks its own place again.
TEST_F(PrivilegedHelper, RefusesToRunFromAPlaceSomeoneElseCouldChange) {
    std::string signature = m_builtin.sign(m_archive, "version:0.2.0");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        fs::path named;
    };
    std::vector<Case> cases = {
        {"its folder belongs to another user", [&] { give_away(m_bundle / "libexec"); },
         m_bundle / "libexec"},
        {"the bundle is group-writable", [&] { fs::permissions(m_bundle, fs::perms(0775)); }, m_bundle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        m_before = test::snapshot(m_bundle);
        auto refused = run_helper({m_file.string(), signature, "0.2.0"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.output, std::string(kHelperNotRootOwned) + c.named.string() + "\n");
        expect_untouched();
        give_away(m_bundle, 0);
        fs::permissions(m_bundle, fs::perms(0755));
    }
}

// The archive file is the caller's to name: only a regular file is read, never through a link, and only
// up to a bound; a device that never ends gets a clear answer, not an allocation failure.
TEST_F(PrivilegedHelper, ReadsOnlyABoundedRegularFile) {
    std::string signature = m_builtin.sign(m_archive, "version:0.2.0");
    fs::path link = m_scratch.path() / "link.tar.gz";
    fs::create_symlink(m_file, link);
    fs::path fifo = m_scratch.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::path huge = m_scratch.path() / "huge.tar.gz";
    test::write_file(huge, "");
    fs::resize_file(huge, kMaxArchiveBytes + 1); // sparse: costs no space
    struct Case {
        fs::path file;
        std::string output;
    };
    std::vector<Case> cases = {
        {link, "the update archive is a link, which is not followed: " + link.string()},
        {"/dev/zero", "the update archive is not a regular file: /dev/zero"},
        {fifo, "the update archive is not a regular file: " + fifo.string()},
        {m_scratch.path(), "the update archive is not a regular file: " + m_scratch.path().string()},
        {huge, "the update archive is larger than 1073741824 bytes: " + huge.string()},
        {m_scratch.path() / "missing", "failed to read the update archive " +
                                           (m_scratch.path() / "missing").string() +
                                           ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto refused = run_helper({c.file.string(), signature, "0.2.0"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.output, c.output + "\n");
        expect_untouched();
    }
}

// Without a signed version a genuine archive could be announced as any version.
TEST_F(PrivilegedHelper, RequiresASignedVersion) {
    auto refused =
        run_helper({m_file.string(), m_builtin.sign(m_archive, "timestamp:1\tfile:x.tar.gz"), "0.2.0"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, std::string(kNoSignedVersion) + "\n");
    expect_untouched();
}

// What root writes is readable by every user whatever mask the caller left: folders the archive does not
// list, and the install record carried over.
TEST_F(PrivilegedHelper, WritesWithItsOwnMask) {
    test::write_file(m_bundle / kInstallRecord, "varnok-desktop install record 1\n");
    fs::permissions(m_bundle / kInstallRecord, fs::perms(0644));
    std::string archive = test::make_tar_gz({
        {K::Dir, "varnok-desktop/", "", 0755},
        {K::File, "varnok-desktop/bin/varnok-desktop", "new", 0755},
        {K::File, "varnok-desktop/share/varnok-desktop/bundle", "varnok-desktop bundle 1\n", 0644},
    });
    test::write_file(m_file, archive);
    mode_t saved = umask(077);
    auto done = run_helper({m_file.string(), m_builtin.sign(archive, "version:0.2.0"), "0.2.0"});
    umask(saved);
    ASSERT_EQ(done.exit_code, 0) << done.output;
    for (auto [name, mode] :
         std::vector<std::pair<std::string, unsigned>>{{"bin", 0755},
                                                       {"share", 0755},
                                                       {"share/varnok-desktop", 0755},
                                                       {std::string(kInstallRecord), 0644}}) {
        struct stat st {};
        ASSERT_EQ(lstat((m_bundle / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
}

} // namespace
} // namespace varnok::update
