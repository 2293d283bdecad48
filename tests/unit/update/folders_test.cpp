// A bundle in a folder that others may change: nothing beside it is kept, removed or swapped, the update
// fails naming the folder, and the launcher runs the bundle as it is, without a trial.
#include "fixtures.h"
#include "private_tmp.h"
#include "update/bundle_folders.h"
#include "update/install.h"
#include "update/trial.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;

// <scratch>/outer/apps/varnok-desktop under the build tree (every folder above is root's, 0755): the
// launcher's test needs a private /tmp.
class OpenFolders : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(VARNOK_TRIAL_TEST_DIR);
        std::string pattern = std::string(VARNOK_TRIAL_TEST_DIR) + "/folders-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        m_scratch = pattern;
        fs::permissions(m_scratch, fs::perms(0755));
        m_outer = m_scratch / "outer";
        m_apps = m_outer / "apps";
        fs::create_directories(m_apps);
        m_bundle = m_apps / "varnok-desktop";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_scratch, ignored);
    }

    // A bundle at `at` whose program is the real launcher and whose GUI is the shell script `gui`.
    static void make_bundle(const fs::path& at, const std::string& gui) {
        fs::create_directories(at / "bin");
        fs::create_directories(at / "share" / "varnok-desktop");
        fs::copy_file(VARNOK_TRIAL_TEST_LAUNCHER, at / "bin" / "varnok-desktop");
        test::write_file(at / "bin" / "varnok-desktop-gui", "#!/bin/sh\n" + gui + "\n");
        fs::permissions(at / "bin" / "varnok-desktop-gui", fs::perms(0755));
        test::write_file(at / "share" / "varnok-desktop" / "bundle", "varnok-desktop bundle 1\n");
        fs::permissions(at, fs::perms(0755));
    }

    // The pair an install leaves on trial: the new bundle and the previous one beside it, with the record.
    void put_on_trial(const std::string& new_gui = "exit 0", const std::string& old_gui = "exit 0") {
        make_bundle(m_bundle, new_gui);
        make_bundle(trial::previous_of(m_bundle), old_gui);
        struct stat st {};
        ASSERT_EQ(stat(m_bundle.c_str(), &st), 0);
        ASSERT_TRUE(trial::write_record(
            m_bundle,
            {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), "0.2.0", "0.1.5"},
            m_apps));
    }

    fs::path m_scratch, m_outer, m_apps, m_bundle;
};

TEST_F(OpenFolders, EveryFolderUpToTheRootIsJudged) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& outer, const fs::path& apps, const fs::path& bundle)> change;
        std::function<fs::path(const fs::path& outer, const fs::path& apps, const fs::path& bundle)> refused;
        bool needs_root = false;
    };
    auto none = [](const fs::path&, const fs::path&, const fs::path&) { return fs::path(); };
    const std::vector<Case> cases = {
        {"all closed", [](auto&, auto&, auto&) {}, none},
        {"the bundle's folder writable by all",
         [](auto&, auto& a, auto&) { fs::permissions(a, fs::perms(0777)); },
         [](auto&, auto& a, auto&) { return a; }},
        {"the bundle's folder writable by a group of others",
         [](auto&, auto& a, auto&) {
             ASSERT_EQ(chown(a.c_str(), geteuid(), 65534), 0);
             fs::permissions(a, fs::perms(0775));
         },
         [](auto&, auto& a, auto&) { return a; }, true},
        {"the bundle's folder writable by the owner's private group (umask 002)",
         [](auto&, auto& a, auto&) {
             ASSERT_EQ(chown(a.c_str(), geteuid(), getpwuid(geteuid())->pw_gid), 0);
             fs::permissions(a, fs::perms(0775));
         },
         none, true},
        {"writable by all with the sticky bit",
         [](auto&, auto& a, auto&) { fs::permissions(a, fs::perms(01777)); }, none},
        {"a folder further up writable by all",
         [](auto& o, auto&, auto&) { fs::permissions(o, fs::perms(0777)); },
         [](auto& o, auto&, auto&) { return o; }},
        {"the bundle itself writable by all",
         [](auto&, auto&, auto& b) { fs::permissions(b, fs::perms(0777)); },
         [](auto&, auto&, auto& b) { return b; }},
        {"a folder above owned by another user",
         [](auto& o, auto&, auto&) { ASSERT_EQ(chown(o.c_str(), 65534, 65534), 0); },
         [](auto& o, auto&, auto&) { return o; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        make_bundle(m_bundle, "exit 0");
        c.change(m_outer, m_apps, m_bundle);
        auto judged = check_bundle_folders(m_bundle);
        fs::path refused = c.refused(m_outer, m_apps, m_bundle);
        if (refused.empty())
            EXPECT_TRUE(judged.ok()) << judged.error();
        else
            EXPECT_EQ(judged.ok() ? "" : judged.error(), std::string(kFolderOpenToOthers) + refused.string());
        fs::remove_all(m_bundle);
        fs::permissions(m_outer, fs::perms(0755));
        fs::permissions(m_apps, fs::perms(0755));
        ASSERT_EQ(chown(m_outer.c_str(), geteuid(), getegid()), 0);
        ASSERT_EQ(chown(m_apps.c_str(), geteuid(), getegid()), 0);
    }
}

// The install fails naming the folder, before anything is written beside the bundle; the proof and the
// clean-up of a stopped install leave everything there.
TEST_F(OpenFolders, NothingIsWrittenRemovedOrSwappedThere) {
    put_on_trial();
    fs::permissions(m_apps, fs::perms(0777));
    auto before = test::snapshot(m_apps);

    auto installed = install_archive(test::make_bundle_archive("new program"), m_bundle, {"", "0.3.0"});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), std::string(kFolderOpenToOthers) + m_apps.string());
    EXPECT_EQ(test::snapshot(m_apps), before);

    trial::remove_leftovers(m_bundle);
    fs::path data = m_scratch / "data";
    trial::prove(m_bundle, data);
    EXPECT_EQ(test::snapshot(m_apps), before);
    auto swapped = trial::swap_back(m_bundle, trial::inspect(m_bundle).record);
    ASSERT_FALSE(swapped.ok());
    EXPECT_EQ(swapped.error(), std::string(kFolderOpenToOthers) + m_apps.string());
    EXPECT_EQ(test::snapshot(m_apps), before);
}

// The real launcher, in a private /tmp (its socket lives there): a version that fails twice is not rolled
// back from an open folder, and the launcher says why.
TEST_F(OpenFolders, TheLauncherStartsNoTrialThere) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp needs root";
    fs::path log = m_scratch / "log";
    put_on_trial("echo new >> \"$LOG\"; exit 3", "echo old >> \"$LOG\"");
    fs::permissions(m_apps, fs::perms(0777));
    auto before = test::snapshot(m_apps);
    for (int start = 0; start < 2; ++start) {
        auto ran =
            test::run_program({test::private_tmp_tool().string(), "--keep", m_scratch.string(), "--", "sh", "-c",
                               "set -e; export LOG='" + log.string() +
                                   "' XDG_DATA_HOME='" + (m_scratch / "data").string() + "'; set +e; exec '" +
                                   (m_bundle / "bin" / "varnok-desktop").string() + "'"});
        EXPECT_EQ(ran.exit_code, 3) << ran.output;
        EXPECT_NE(ran.output.find(std::string(kFolderOpenToOthers) + m_apps.string()), std::string::npos)
            << ran.output;
    }
    EXPECT_EQ(test::read_file(log), "new\nnew\n");
    EXPECT_EQ(test::snapshot(m_apps), before);
}

} // namespace
} // namespace varnok::update
