// Downloads in the real window: the page starts an attachment answer twice, a link with a download
// attribute and an answer cut short. Files land in the Downloads folder under free names, no partial
// file stays, the user hears of each through the notification server, and a click on a notice opens
// the file with the desktop's handler for its type (a stand-in entry of the private data folder).

#include "e2e_fixture.h"
#include "e2e_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::PeerProcess;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kCsv = "id,name\n1,\u0639\u0644\u06cc\n2,Sara\n";

class DownloadsE2eTest : public SessionTest {
  protected:
    // `user_dirs`: the desktop's user-dirs.dirs, when the test gives one.
    void start(const std::optional<std::string>& user_dirs = std::nullopt) {
        SessionOptions options;
        options.dashboard = pages_dir() / "downloads";
        options.pages = pages_dir() / "shared";
        ASSERT_NO_FATAL_FAILURE(open_session(options));
        auto opened = m_session->install_stand_in_opener({"text/csv"});
        ASSERT_TRUE(opened) << opened.error();
        m_opened = *opened;
        if (user_dirs)
            write_file(m_session->dir() / "config" / "user-dirs.dirs", *user_dirs);
        m_server = testing::start_session_peer(*m_session,
                                               {testing::peer_program("varnok-test-notification-server")});
        ASSERT_TRUE(m_server);
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_TRUE(m_session->wait_report_step("loaded"));
    }

    std::optional<Json> wait_notice(const std::string& body) {
        return m_server->wait_for(
            [&](const Json& line) {
                return line.value("event", "") == "notify" && line.value("body", "") == body;
            },
            60s);
    }

    std::unique_ptr<PeerProcess> m_server;
    fs::path m_opened; // what the desktop's handler for CSV files was asked to open
};

TEST_F(DownloadsE2eTest, FilesLandUnderFreeNamesTheUserIsToldAndAClickOpensThem) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path folder = m_session->home() / "Downloads";

    auto first = wait_notice("report.csv");
    ASSERT_TRUE(first) << "no notice of the first download";
    auto second = wait_notice("report (1).csv");
    auto attribute = wait_notice("table.csv");
    auto broken = wait_notice("broken.csv");
    auto missing = wait_notice("missing.csv");
    ASSERT_TRUE(second && attribute && broken && missing) << testing::Json(m_server->lines()).dump(1);
    for (const auto* notice : {&*first, &*second, &*attribute})
        EXPECT_EQ((*notice)["summary"], "دانلود کامل شد") << notice->dump();
    // A connection that drops before the announced length, and an error answer, are failures.
    EXPECT_EQ((*broken)["summary"], "دانلود ممکن نشد");
    EXPECT_EQ((*missing)["summary"], "دانلود ممکن نشد");
    EXPECT_NE((*first)["id"], (*second)["id"]) << "each download has a notice of its own";

    // The page that started them is still there.
    auto after = m_session->wait_report_step("after");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["marker"], "kept");
    EXPECT_EQ((*after)["href"], "http://localhost:3000/pishkhan");

    // Nothing overwritten, nothing partial: the failures left no file at all.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"report (1).csv", "report.csv", "table.csv"}));
    EXPECT_EQ(read_file(folder / "report.csv"), kCsv);
    EXPECT_EQ(read_file(folder / "report (1).csv"), kCsv);
    EXPECT_EQ(read_file(folder / "table.csv"), "a,b\n1,2\n");
    EXPECT_FALSE(fs::exists(m_session->home() / "report.csv")) << "the home folder is not the place";

    // A click on the second notice opens that file; the failure's notice opens nothing. The clicks are
    // taken in order: once the file of a third click is open, the failure's would have been too.
    for (const auto* notice : {&*broken, &*second, &*first})
        ASSERT_EQ(
            m_server->request({{"cmd", "invoke"}, {"id", (*notice)["id"]}, {"action", "default"}})["ok"],
            true);
    // Each file is opened by a process of its own, so the two lines may come in either order.
    auto opened = [&] {
        std::vector<std::string> lines;
        std::istringstream text(read_file(m_opened));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    ASSERT_TRUE(wait_for([&] { return opened().size() >= 2; })) << "the stand-in handler never ran";
    EXPECT_EQ(opened(), (std::vector<std::string>{(folder / "report (1).csv").string(),
                                                  (folder / "report.csv").string()}));
}

TEST_F(DownloadsE2eTest, TheDesktopsOwnDownloadsFolderIsCreatedAndUsed) {
    ASSERT_NO_FATAL_FAILURE(start("XDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"\n"));
    ASSERT_TRUE(wait_notice("missing.csv"));
    EXPECT_EQ(names_in(m_session->home() / "Incoming files"),
              (std::vector<std::string>{"report (1).csv", "report.csv", "table.csv"}));
    EXPECT_FALSE(fs::exists(m_session->home() / "Downloads"));
}

} // namespace
} // namespace varnok::e2e
