// Downloads in the real window: the page starts an attachment answer twice, a link with a download
// attribute and an answer cut short. Files land in the Downloads folder under free names, no partial
// file stays, the user hears of each through the notification server, and a click on a notice shows
// the file in its folder (the file manager on the bus, else the desktop's handler for folders), never
// runs it. A page outside the access list downloads only what the user starts, and a notice that
// waits on a silent notification server holds up no page call.

#include "e2e_fixture.h"
#include "e2e_peers.h"

#include <gtest/gtest.h>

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
    void start(const std::optional<std::string>& user_dirs = std::nullopt,
               const std::string& dashboard = "downloads", std::vector<std::string> server_options = {}) {
        SessionOptions options;
        options.dashboard = pages_dir() / dashboard;
        options.pages = pages_dir() / "shared";
        options.window_manager = true;
        ASSERT_NO_FATAL_FAILURE(open_session(options));
        auto opened = m_session->install_stand_in_opener({"text/csv", "inode/directory"});
        ASSERT_TRUE(opened) << opened.error();
        m_opened = *opened;
        if (user_dirs)
            write_file(m_session->dir() / "config" / "user-dirs.dirs", *user_dirs);
        server_options.insert(server_options.begin(),
                              testing::peer_program("varnok-test-notification-server"));
        m_server = testing::start_session_peer(*m_session, server_options);
        ASSERT_TRUE(m_server);
        ASSERT_NO_FATAL_FAILURE(start_program());
    }

    std::optional<Json> wait_notice(const std::string& body) {
        return m_server->wait_for(
            [&](const Json& line) {
                return line.value("event", "") == "notify" && line.value("body", "") == body;
            },
            60s);
    }

    // The program's log once it holds `count` lines that contain `text`.
    bool wait_log_lines(const std::string& text, size_t count) {
        return wait_for([&] {
            const std::string log = m_session->program_log();
            size_t found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++found;
            return found >= count;
        });
    }

    std::unique_ptr<PeerProcess> m_server;
    fs::path m_opened; // what the desktop's handlers for CSV files and folders were asked to open
};

TEST_F(DownloadsE2eTest, FilesLandUnderFreeNamesTheUserIsToldAndAClickShowsThem) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(m_session->wait_report_step("loaded"));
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

    // A click on the second notice shows that file in the file manager; the failure's notice shows
    // nothing.
    auto file_manager =
        testing::start_session_peer(*m_session, {testing::peer_program("varnok-test-file-manager")});
    ASSERT_TRUE(file_manager);
    auto click = [&](const Json& notice) {
        ASSERT_EQ(m_server->request({{"cmd", "invoke"}, {"id", notice["id"]}, {"action", "default"}})["ok"],
                  true);
    };
    ASSERT_NO_FATAL_FAILURE(click(*broken));
    ASSERT_NO_FATAL_FAILURE(click(*second));
    auto shown = file_manager->wait_event("show-items");
    ASSERT_TRUE(shown) << "the file manager was never asked";
    EXPECT_EQ((*shown)["uris"], Json::array({"file://" + (folder / "report%20(1).csv").string()}));
    EXPECT_EQ(file_manager->events("show-items").size(), 1u);

    // Without a file manager on the bus the folder opens with the desktop's handler for folders, and
    // the handler for the file's own type never runs.
    file_manager.reset();
    ASSERT_NO_FATAL_FAILURE(click(*first));
    ASSERT_TRUE(wait_for([&] { return fs::exists(m_opened); })) << "the stand-in handler never ran";
    EXPECT_EQ(read_file(m_opened), folder.string() + "\n");
}

TEST_F(DownloadsE2eTest, APageOutsideTheAccessListDownloadsOnlyWhatTheUserStarts) {
    ASSERT_NO_FATAL_FAILURE(start(std::nullopt, "downloads-outside"));
    auto loaded = m_session->wait_report_step("outside-loaded");
    ASSERT_TRUE(loaded);
    ASSERT_EQ((*loaded)["href"], "http://127.0.0.1:3000/outside-downloads.html");
    // A link with a download attribute, a blob and an attachment, each clicked by the page's script.
    ASSERT_TRUE(wait_log_lines("started without a click or key by a page outside the access list", 3))
        << m_session->program_log();

    // The same attachment started with a key of the user is saved, and told of.
    auto window = m_session->wait_window("Varnok");
    ASSERT_TRUE(window);
    auto pressed = m_session->press_keys(*window, "d");
    ASSERT_EQ(pressed.exit_code, 0) << pressed.output;
    auto notice = wait_notice("report.csv");
    ASSERT_TRUE(notice) << testing::Json(m_server->lines()).dump(1);
    EXPECT_EQ((*notice)["summary"], "دانلود کامل شد");
    EXPECT_EQ(names_in(m_session->home() / "Downloads"), std::vector<std::string>{"report.csv"});
    // The refused ones made no file and no notice, not even of a failure.
    EXPECT_EQ(m_server->events("notify").size(), 1u) << testing::Json(m_server->lines()).dump(1);
}

TEST_F(DownloadsE2eTest, PageCallsAreAnsweredWhileTheNoticeWaitsOnASilentServer) {
    ASSERT_NO_FATAL_FAILURE(start(std::nullopt, "downloads-hung", {"--hang"}));
    // The download is done and its notice is out: the server sits on the first question of it.
    ASSERT_TRUE(m_server->wait_event("hung")) << m_session->program_log();
    // A call made after this point was made while the notice waits: the page numbers its calls, and
    // the one after the next it reports has not been asked yet.
    int last = -1;
    for (const auto& tick : m_session->report_steps("tick"))
        last = std::max(last, tick["n"].get<int>());
    auto later = m_session->wait_report([&](const nlohmann::json& line) {
        return line.is_object() && line.value("step", "") == "tick" && line.value("n", -1) >= last + 2;
    });
    ASSERT_TRUE(later) << m_session->program_log();
    EXPECT_EQ((*later)["product"], "Varnok");
    // The notice was still waiting then: it gives up only later, after the service's own wait.
    const std::string gave_up = "cannot post the download notice: the notification server did not answer";
    EXPECT_EQ(m_session->program_log().find(gave_up), std::string::npos)
        << "the page's call was answered only once the notice had given up";
    EXPECT_TRUE(wait_log_lines(gave_up, 1)) << m_session->program_log();
}

TEST_F(DownloadsE2eTest, TheDesktopsOwnDownloadsFolderIsCreatedAndUsed) {
    ASSERT_NO_FATAL_FAILURE(start("XDG_DOWNLOAD_DIR=\"$HOME/Incoming files\"\n"));
    ASSERT_TRUE(m_session->wait_report_step("loaded"));
    ASSERT_TRUE(wait_notice("missing.csv"));
    EXPECT_EQ(names_in(m_session->home() / "Incoming files"),
              (std::vector<std::string>{"report (1).csv", "report.csv", "table.csv"}));
    EXPECT_FALSE(fs::exists(m_session->home() / "Downloads"));
}

} // namespace
} // namespace varnok::e2e
