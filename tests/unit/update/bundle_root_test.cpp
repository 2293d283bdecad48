// Which folder an update may replace: only one that is provably the program's bundle.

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

// An update replaces the whole bundle folder: only a folder that is provably ours qualifies.
TEST(BundleRoot, OnlyAFolderThatIsProvablyOurs) {
    // This bundle serves the first case and the home folder check at the end, so nothing in
    // between may change it; the later tables work on bundles of their own.
    test::TempFolder folder;
    fs::path bundle = test::make_bundle(folder.path(), "program");
    // A std::string cannot be built from a null pointer, so an unset HOME falls back to /root for
    // the two cases built on it.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    // The whole expected message: the fixed text followed by the refused root, so a refusal that
    // names the wrong folder fails too.
    auto refused = [](const fs::path& root) { return std::string(kNotOurBundle) + root.string(); };

    struct Case {
        std::string executable;
        std::string refusal; // empty: accepted
    };
    // The root is the folder above bin: /usr/local/bin/varnok-desktop-gui gives /usr/local, and
    // the refusal names it. The last three cases yield no root to name, so their message has no
    // path: the parent is not bin, the path is relative, or only / lies above bin.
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
            // A prefix match lets the error say more after the expected text. An empty refusal
            // would match any error, which is why accepted cases take the other branch.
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
        // A new folder each time keeps the additions apart, so each is accepted on its own merit
        // and not in combination.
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
             // The link leads to a regular file with the right content, so the refusal can only
             // come from the marker being a link. The old marker has to go first, since
             // create_symlink fails on an existing name.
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
             // The target exists inside the bundle, so the link is neither dangling nor leading
             // outside; a regular file of this name is accepted above.
             test::write_file(b / "share" / "varnok-desktop" / "uninstall", "x");
             fs::create_symlink("share/varnok-desktop/uninstall", b / "uninstall");
         }},
        {"system D-Bus services",
         [](const fs::path& b) { fs::create_directories(b / "share" / "dbus-1" / "system-services"); }},
        {"D-Bus folder is a link",
         [](const fs::path& b) {
             // Through the link, share/dbus-1/services resolves to this real folder, so a check
             // that follows links would find the expected layout.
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
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved_home = saved ? saved : "";
    setenv("HOME", bundle.c_str(), 1);
    auto at_home = find_bundle_root(bundle / "bin" / "varnok-desktop");
    // HOME is put back before the assertions, because a failing ASSERT leaves the test at once and
    // later tests in the process would see the changed value. An unset HOME is unset again, not
    // left empty.
    if (saved)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_FALSE(at_home.ok());
    EXPECT_EQ(at_home.error(), refused(bundle));
}

} // namespace
} // namespace varnok::update
