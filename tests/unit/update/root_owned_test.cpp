// Where a helper run with administrator rights may lie.

#include "fixtures.h"
#include "update/root_owned.h"
#include "update/trial.h"
#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;

// The helper run with administrator rights must lie where only root can change anything on its way.
TEST(RootOwnedPath, EveryFolderDownFromTheRootAndTheHelper) {
    fs::path parent = test::root_owned_parent();
    // Giving files to other users takes root, and under a parent that is not root's the accepted
    // rows could not pass, whatever they prepare.
    if (parent.empty() || geteuid() != 0)
        GTEST_SKIP() << "needs root and a root-owned folder to work in";
    // The expected error ends in the offending path, so a row passes only if the check stops at
    // the right component, not merely if it refuses.
    auto refused = [](const fs::path& at) { return std::string(kHelperNotRootOwned) + at.string(); };

    struct Case {
        const char* name;
        // Changes one thing in an otherwise acceptable tree. It may be empty, so it is tested
        // before the call: calling an empty std::function throws.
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
             // After the rename the link keeps a/b/helper resolving to the same root-owned files,
             // so only the link itself can be the reason for the refusal.
             fs::rename(b / "a", b / "real");
             fs::create_symlink("real", b / "a");
         },
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own tree, so one row's change of owner, mode or name cannot affect the
        // next.
        test::TempFolder base(parent);
        fs::create_directories(base.path() / "a" / "b");
        // Modes are set explicitly because creation obeys the umask: with 002 the folders would be
        // 0775, group-writable, and the accepted rows would fail.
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
            // A wrongly accepted path shows up as "accepted" against the expected text. For "a/b"
            // that text is kHelperNotRootOwned followed by the base folder and a/b.
            EXPECT_EQ(owned.ok() ? "accepted" : owned.error(), refused(base.path() / c.refused_at));
        }
    }

    // The system's temporary folder is writable by everyone, and a relative path proves nothing.
    test::TempFolder in_tmp;
    test::write_file(in_tmp.path() / "helper", "x");
    EXPECT_FALSE(check_root_owned_path(in_tmp.path() / "helper").ok());
    // Both of these are named whole, as they were given, not by a single folder on the way.
    EXPECT_EQ(check_root_owned_path("usr/bin/true").error(), refused("usr/bin/true"));
    EXPECT_EQ(check_root_owned_path("/usr/../tmp/x").error(), refused("/usr/../tmp/x"));
}

} // namespace
} // namespace varnok::update
