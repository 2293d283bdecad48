#include "fixtures.h"
#include "https_server.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        auto updater = Updater::create({{m_server.url("/latest.json")}, s_key->pubkey_setting(), m_server.ca_file()},
                                       *Version::parse("0.1.5"));
        if (!updater)
            return Status<>::failure(updater.error());
        auto found = updater->check();
        if (!found)
            return Status<>::failure(found.error());
        if (!*found)
            return Status<>::failure("no update");
        return updater->download_and_install(
            **found, [this](size_t length, std::optional<std::uint64_t> total) { m_chunks.push_back({length, total}); },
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
};

TEST_F(InstallTest, InstallsTheNewBundleKeepingLinksAndTimes) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        std::string archive = test::make_bundle_archive(legacy ? "new program (legacy)" : "new program");
        auto installed = publish_and_install(archive, s_key->sign(archive, "timestamp:1\tversion:0.2.0", legacy));
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), legacy ? "new program (legacy)" : "new program");
        EXPECT_FALSE(fs::exists(m_bundle / "share" / "applications"));
        EXPECT_EQ(fs::read_symlink(m_bundle / "share" / "program-link"), "../bin/varnok-desktop");
        struct stat st {};
        ASSERT_EQ(lstat((m_bundle / "share" / "notes.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000004);
        ASSERT_EQ(lstat((m_bundle / "bin" / "varnok-desktop").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(stat(m_bundle.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u); // the archive said 0700
        EXPECT_GT(st.st_mtim.tv_sec, 1600000000); // touched
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_folder.path()))
            ++entries;
        EXPECT_EQ(entries, 1u) << "temporary folders left next to the bundle";
        EXPECT_EQ(m_downloaded, 1);
        m_downloaded = 0;
    }
}

TEST_F(InstallTest, MoveAsideWhenTheSwapIsNotAvailable) {
    std::string archive = test::make_bundle_archive("moved in");
    InstallOptions options;
    options.allow_exchange = false;
    auto installed = publish_and_install(archive, s_key->sign(archive, "version:0.2.0"), options);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "moved in");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_folder.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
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
    m_server.serve_chunks("/app.tar.gz", archive, {archive.size() / 2, archive.size() - archive.size() / 2}, false);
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

const std::vector<ArchiveEntry> kGood = {{K::Dir, "varnok-desktop/"}, {K::File, "varnok-desktop/bin/varnok-desktop", "new"}};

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
                "version:0.2.0", false, "the update archive holds an entry outside its folder: `varnok-desktop/../escaped`"},
        Refusal{"AbsoluteEntry", {{K::Dir, "varnok-desktop/"}, {K::File, "/tmp/varnok-escaped", "x"}}, "version:0.2.0",
                false, "the update archive holds an entry outside its folder: `/tmp/varnok-escaped`"},
        Refusal{"LinkPointingOut",
                {{K::Dir, "varnok-desktop/"}, {K::Symlink, "varnok-desktop/etc", "../../../etc"}}, "version:0.2.0",
                false, "the update archive holds a link that points outside its folder"},
        Refusal{"AbsoluteLink", {{K::Dir, "varnok-desktop/"}, {K::Symlink, "varnok-desktop/etc", "/etc"}},
                "version:0.2.0", false, "the update archive holds a link that points outside its folder"},
        Refusal{"TwoTopLevelFolders",
                {{K::Dir, "varnok-desktop/"}, {K::Dir, "other/"}}, "version:0.2.0", false,
                "the update archive must hold exactly one top-level folder"},
        Refusal{"TopLevelFile", {{K::File, "varnok-desktop", "x"}}, "version:0.2.0", false,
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
    auto updater = Updater::create({{m_server.url("/latest.json")}, s_key->pubkey_setting(), m_server.ca_file()},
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
    EXPECT_TRUE(installed.error().starts_with("error sending request for url (http://localhost:")) << installed.error();
    EXPECT_TRUE(m_chunks.empty());
    expect_untouched();
}

TEST(BundleRoot, FromTheRunningExecutable) {
    EXPECT_EQ(*find_bundle_root("/opt/varnok-desktop/bin/varnok-desktop"), "/opt/varnok-desktop");
    EXPECT_FALSE(find_bundle_root("/usr/games/varnok-desktop").ok());
    EXPECT_FALSE(find_bundle_root("bin/varnok-desktop").ok());
    EXPECT_FALSE(find_bundle_root("/bin/varnok-desktop").ok());
}

// The user may not write next to the bundle: a read-only mount in a private mount namespace stands in
// for a folder owned by another user (the tests may run as root, whom permissions do not stop).
TEST_F(InstallTest, UnwritableFolderAsksForAdministratorRights) {
    std::string archive = test::make_bundle_archive("x");
    std::string signature = s_key->sign(archive, "version:0.2.0");
    // Routes are set here: the server's thread lives on in this process only.
    m_server.serve("/latest.json", 200,
                   R"({"version": "0.2.0", "url": ")" + m_server.url("/app.tar.gz") + R"(", "signature": ")" +
                       signature + R"("})");
    m_server.serve("/app.tar.gz", 200, archive);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(m_folder.path().c_str(), m_folder.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, m_folder.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            report = "skip";
        } else {
            InstallOptions options;
            // The authentication prompt is dismissed: pkexec then exits with 126.
            options.elevate_command = {"/bin/sh", "-c", "exit 126", "pkexec"};
            auto installed = run_install(options);
            report = installed.ok() ? "installed" : installed.error();
        }
        (void)!write(pipe_fds[1], report.data(), report.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (report == "skip")
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report, "Authentication failed or was cancelled");
    expect_untouched();
}

// The helper that pkexec runs: it checks the archive file again before installing it as root.
TEST_F(InstallTest, PrivilegedHelperVerifiesAgainBeforeInstalling) {
    std::string archive = test::make_bundle_archive("by the helper");
    std::string signature = s_key->sign(archive, "version:0.2.0");
    fs::path file = m_folder.path() / "update.tar.gz";

    test::write_file(file, archive + "tampered");
    auto refused = test::run_program({VARNOK_UPDATE_HELPER, file.string(), m_bundle.string(),
                                      s_key->pubkey_setting(), signature, "0.2.0"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "The signature verification failed\n");
    fs::remove(file);
    expect_untouched();

    test::write_file(file, archive);
    auto done = test::run_program({VARNOK_UPDATE_HELPER, file.string(), m_bundle.string(), s_key->pubkey_setting(),
                                   signature, "0.2.0"});
    EXPECT_EQ(done.exit_code, 0) << done.output;
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "by the helper");
}

} // namespace
} // namespace varnok::update
