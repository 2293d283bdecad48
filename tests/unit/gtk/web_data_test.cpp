// Where the web view keeps cookies and its cache: folders of our own, private, or nowhere on disk.

#include "shell/gtk/gtk_backend.h"

#include "files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using varnok::shell::gtk::make_website_data_manager;

// Makes a website data manager against a temporary data and cache root and checks three things:
// whether it stores on disk, what it printed to stderr, and what became of the folders. Tests
// first arrange the folders, then call make(), which creates the manager and captures its output.
// Usable folders end up with mode 0700 and no complaint; one unusable folder is enough to keep
// everything in memory.
constexpr const char* kIdentifier = "net.varnok.test";

mode_t mode_of(const fs::path& path) {
    // lstat looks at the path itself and does not follow a link. The mask drops the file type and
    // keeps the permission and special bits. If the call fails, the zeroed struct gives 0, which
    // matches no mode expected here.
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class WebData : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.empty());
        // The last argument makes setenv replace an inherited value, so the folders land under the
        // temporary root and not in the user's own.
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
    }

    // Whether the manager made for the program keeps its data on disk, and what it said.
    std::pair<bool, std::string> make() {
        ::testing::internal::CaptureStderr();
        WebKitWebsiteDataManager* manager = make_website_data_manager(kIdentifier);
        std::string log = ::testing::internal::GetCapturedStderr();
        // Read before the unref, which may free the manager.
        const bool on_disk = !webkit_website_data_manager_is_ephemeral(manager);
        g_object_unref(manager);
        return {on_disk, log};
    }

    fs::path web_data() const { return m_root / "data" / kIdentifier / "web"; }
    fs::path web_cache() const { return m_root / "cache" / kIdentifier / "web"; }

    varnok::test::TempFolder m_temp;
    // Initialised from m_temp, so it has to be declared after it.
    const fs::path m_root = m_temp.path();
};

TEST_F(WebData, NewFoldersAreMadePrivate) {
    auto [on_disk, log] = make();
    EXPECT_TRUE(on_disk) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(mode_of(web_data()), 0700u);
    EXPECT_EQ(mode_of(web_cache()), 0700u);
}

TEST_F(WebData, AnOpenFolderLeftFromBeforeIsMadePrivate) {
    for (const auto& dir : {web_data(), web_cache()}) {
        fs::create_directories(dir);
        // Set explicitly because the mode create_directories gives depends on the umask.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    // This file has to survive, which shows that the folder is tightened in place and not made
    // anew.
    std::ofstream(web_data() / "cookies.sqlite") << "kept";
    auto [on_disk, log] = make();
    EXPECT_TRUE(on_disk) << log;
    EXPECT_EQ(mode_of(web_data()), 0700u);
    EXPECT_EQ(mode_of(web_cache()), 0700u);
    EXPECT_TRUE(fs::exists(web_data() / "cookies.sqlite"));
}

TEST_F(WebData, ALinkedOrForeignFolderLeavesTheDataInMemory) {
    // The link's target stands for another user's folder: it is neither written nor changed.
    const fs::path elsewhere = m_root / "elsewhere";
    fs::create_directories(elsewhere);
    // 0755 differs from the private 0700, so a mode change made through the link would be noticed
    // below.
    ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string said;
    };
    const Case cases[] = {
        {"data folder is a link",
         [&] {
             fs::create_directories(web_data().parent_path());
             fs::create_directory_symlink(elsewhere, web_data());
         },
         "is a link or no folder"},
        {"cache folder is a link",
         [&] {
             fs::create_directories(web_cache().parent_path());
             fs::create_directory_symlink(elsewhere, web_cache());
         },
         "is a link or no folder"},
        {"data folder is a file",
         [&] {
             fs::create_directories(web_data().parent_path());
             std::ofstream(web_data()) << "x";
         },
         "is a link or no folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link without following it, so the previous case's link goes and its
        // target stays.
        fs::remove_all(m_root / "data");
        fs::remove_all(m_root / "cache");
        c.arrange();
        auto [on_disk, log] = make();
        // In the cache case the data folder has nothing wrong with it, yet the data still stays
        // off the disk.
        EXPECT_FALSE(on_disk);
        EXPECT_NE(log.find("web data kept in memory for this run: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        // One newline means one message for the whole attempt.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(mode_of(elsewhere), 0755u);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST_F(WebData, AFolderOfAnotherUserLeavesTheDataInMemory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    fs::create_directories(web_data());
    ASSERT_EQ(chmod(web_data().c_str(), 0755), 0);
    ASSERT_EQ(chown(web_data().c_str(), 65534, 65534), 0);
    auto [on_disk, log] = make();
    EXPECT_FALSE(on_disk);
    EXPECT_NE(log.find("belongs to another user (uid 65534)"), std::string::npos) << log;
    // The test runs as root, which could have changed the mode, so finding 0755 shows that the
    // folder was left alone.
    EXPECT_EQ(mode_of(web_data()), 0755u);
}

} // namespace
