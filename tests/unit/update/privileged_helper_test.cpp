// The helper that pkexec runs, as a release carries it.

#include "install_fixture.h"

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;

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
        m_before = test::snapshot(m_bundle, true);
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
    m_before = test::snapshot(m_bundle, true);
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
    auto elsewhere_before = test::snapshot(elsewhere, true);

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
        EXPECT_EQ(test::snapshot(elsewhere, true), elsewhere_before);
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
        m_before = test::snapshot(m_bundle, true);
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
