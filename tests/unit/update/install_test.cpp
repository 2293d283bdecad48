// Downloading, verifying and installing an update over a bundle, and the refusals that leave it untouched.

#include "install_fixture.h"

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;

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
        m_before = test::snapshot(m_bundle, true);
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

} // namespace
} // namespace varnok::update
