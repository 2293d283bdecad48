// The update commands through the headless driver, as an outside check drives them: the driver of the
// 0.1.5 build, installed bundle given with --bundle, checks the local HTTPS feed and installs the signed
// 0.2.0 archive through the updater process; a tampered archive is refused and changes nothing.

#include "e2e_fixture.h"
#include "update_feed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kFailurePrefix = "بررسی یا نصب به\u200cروزرسانی ممکن نشد: ";
// Spliced as text into the expected answer line, so key order and spacing count as much as the
// values.
const std::string kSummary = R"({"currentVersion":"0.1.5","version":"0.2.0","notes":"Faster start",)"
                             R"("date":"2025-06-01 9:05:00.0 +00:00:00","target":"linux"})";

// Every file under `root` by relative path, with its bytes.
std::map<std::string, std::string> files(const fs::path& root) {
    // Maps compare by path and bytes together, so one missing, extra or changed file makes two
    // trees unequal. Empty folders and file permissions are not recorded.
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            found[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    return found;
}

class HeadlessUpdateTest : public SessionTest {
  protected:
    // Bundle and feed are copied into the session's folder first, so an install or a tampered
    // archive changes only the copies and the built originals remain valid for comparison.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBuilt / "feed" / "latest.json")) << "the test feed was not built";
        SessionOptions options;
        options.start_server = false;
        ASSERT_NO_FATAL_FAILURE(open_session(std::move(options)));
        m_bundle = m_session->dir() / "apps" / "varnok-desktop";
        // fs::copy creates only the last folder of its target, so the parent must exist
        // beforehand.
        fs::create_directories(m_bundle.parent_path());
        fs::copy(kBuilt / "bundle-0.1.5" / "varnok-desktop", m_bundle,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        m_feed = m_session->dir() / "feed";
        fs::copy(kBuilt / "feed", m_feed, fs::copy_options::recursive);
        // The extension is only the last suffix: a name ending in .tar.gz matches, one ending in
        // .gz.sig does not.
        for (const auto& child : fs::directory_iterator(m_feed))
            if (child.path().extension() == ".gz")
                m_archive = child.path();
        ASSERT_FALSE(m_archive.empty()) << "no archive in the test feed";
        auto feed = start_feed(*m_session, m_feed);
        ASSERT_TRUE(feed) << feed.error();
    }

    // Runs the driver on the input lines to its end; gives its output lines.
    std::vector<std::string> drive(const std::vector<std::string>& lines) {
        fs::path input = m_session->dir() / "headless-input.jsonl";
        fs::path output = m_session->dir() / "headless-output.jsonl";
        // The temporary stream closes at the end of this statement, so the input is fully on disk
        // before the driver starts.
        std::ofstream(input) << [&] {
            std::string text;
            for (const auto& line : lines)
                text += line + "\n";
            return text;
        }();
        // The paths travel as $0 to $3, so the shell never parses their characters. exec replaces
        // the shell with the driver, making the exit code the driver's own, and stdout goes to a
        // file, apart from the text kept in m_stderr.
        auto run =
            m_session->run({"/bin/sh", "-c", "exec \"$0\" --bundle \"$1\" < \"$2\" > \"$3\"",
                            VARNOK_UPDATE_E2E_HEADLESS, m_bundle.string(), input.string(), output.string()},
                           180s);
        m_exit_code = run.exit_code;
        m_stderr = run.output;
        std::vector<std::string> out;
        std::istringstream text(read_file(output));
        for (std::string line; std::getline(text, line);)
            out.push_back(line);
        return out;
    }

    // The line that answers the call with this id.
    static std::string answer(const std::vector<std::string>& lines, int id) {
        for (const auto& line : lines) {
            // With exceptions off, a line that is not JSON yields a discarded value, which is no
            // object and is skipped.
            auto parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("id", -1) == id)
                return line;
        }
        // Empty means no line carried this id, which the install test expects for its second call.
        return "";
    }

    static std::vector<json> progress(const std::vector<std::string>& lines) {
        std::vector<json> payloads;
        for (const auto& line : lines) {
            auto parsed = json::parse(line, nullptr, false);
            if (parsed.is_object() && parsed.value("event", "") == "desktop-update-progress")
                payloads.push_back(parsed["payload"]);
        }
        return payloads;
    }

    fs::path m_bundle, m_feed, m_archive;
    int m_exit_code = -1;
    std::string m_stderr;
};

TEST_F(HeadlessUpdateTest, ChecksThenInstallsAndRestarts) {
    auto lines = drive({R"({"id":1,"call":"check-for-update"})",
                        R"({"id":2,"call":"install-update","args":{"expectedVersion":"0.2.0"}})"});
    EXPECT_EQ(answer(lines, 1), R"({"id":1,"ok":true,"value":)" + kSummary + "}") << m_stderr;
    EXPECT_EQ(answer(lines, 2), "") << "a successful install is never answered";
    auto events = progress(lines);
    ASSERT_FALSE(events.empty()) << m_stderr;
    const auto size = fs::file_size(m_archive);
    // The last event must show the download complete, both numbers equal to the archive's size on
    // disk.
    EXPECT_EQ(events.back(), json({{"downloaded", size}, {"total", size}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"restart":2147483647})");
    EXPECT_EQ(files(m_bundle), files(kBuilt / "bundle-0.2.0" / "varnok-desktop"));
}

TEST_F(HeadlessUpdateTest, ATamperedArchiveIsRefused) {
    std::string bytes = read_file(m_archive);
    ASSERT_GT(bytes.size(), 1000u);
    // XOR with a nonzero value always changes the byte (0x00 becomes 0x5a) and keeps the length,
    // so only the content differs from what was signed.
    bytes[bytes.size() / 2] ^= 0x5a;
    std::ofstream(m_archive, std::ios::binary | std::ios::trunc) << bytes;
    const auto before = files(m_bundle);

    auto lines = drive({R"({"id":2,"call":"install-update","args":{"expectedVersion":"0.2.0"}})"});
    // Compared as parsed JSON, so key order is free here. A missing answer parses to a discarded
    // value and fails the comparison.
    EXPECT_EQ(
        json::parse(answer(lines, 2), nullptr, false),
        json({{"id", 2}, {"ok", false}, {"error", kFailurePrefix + "The signature verification failed"}}))
        << m_stderr;
    // A refused update is an ordinary answer: the driver still ends normally.
    EXPECT_EQ(m_exit_code, 0);
    EXPECT_EQ(files(m_bundle), before);
}

} // namespace
} // namespace varnok::e2e
