// What the window's own process holds for spell checking: the dictionaries (tens of megabytes, the
// Persian word list held whole) come only once the user starts editing text, go when the window hides
// into the tray, and come back with the next edit. Read from the process's own memory, not from
// anything the program says.

#include "e2e_fixture.h"
#include "e2e_peers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kTitle = "Varnok";
// The Persian dictionary alone takes about 30 MiB of heap; nothing else the page does comes near.
constexpr long kDictionariesKib = 20 * 1024;

// The process's anonymous memory (heap and private mappings), in KiB.
long anonymous_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Anonymous:", 0) == 0)
            return std::atol(line.c_str() + 10);
    return -1;
}

bool maps_library(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

// Polls until the process's anonymous memory meets `holds`; the last reading either way.
long wait_anonymous(pid_t pid, const std::function<bool(long)>& holds) {
    Waiting waiting("the window's process's anonymous memory to change by the dictionaries");
    long kib = anonymous_kib(pid);
    for (int i = 0; i < 300 && !holds(kib); ++i) {
        std::this_thread::sleep_for(100ms);
        kib = anonymous_kib(pid);
    }
    return kib;
}

class Footprint : public SessionTest {
  protected:
    void SetUp() override {
        // The page asks for /edit on the session's private /tmp; the shared report script beside it.
        m_pages = fs::temp_directory_path() / "varnok-footprint-pages";
        fs::create_directories(m_pages);
        fs::copy_file(pages_dir() / "shared" / "report.js", m_pages / "report.js",
                      fs::copy_options::overwrite_existing);
        SessionOptions options;
        options.dashboard = pages_dir() / "footprint";
        options.pages = m_pages;
        options.window_manager = true; // closing the window goes through it
        ASSERT_NO_FATAL_FAILURE(open_session(options));
    }

    // The user starts editing: the page focuses its field, for the `turn`th time.
    void edit(const std::string& turn) {
        std::ofstream(m_pages / "edit.next") << turn;
        fs::rename(m_pages / "edit.next", m_pages / "edit");
        ASSERT_TRUE(m_session->wait_report(
            [&](const nlohmann::json& line) {
                return line.is_object() && line.value("step", "") == "editing" && line.value("turn", "") == turn;
            },
            60s));
    }

    fs::path m_pages;
    testing::TrayHost m_tray_host;
};

TEST_F(Footprint, TheDictionariesComeWithTheFirstEditAndGoWhenTheWindowHidesIntoTheTray) {
    ASSERT_TRUE(fs::exists("/usr/share/hunspell/fa_IR.dic"))
        << "the Persian dictionary is not installed (scripts/install-deps installs it)";
    ASSERT_NO_FATAL_FAILURE(m_tray_host.start(*m_session));
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(m_tray_host.wait_registered());
    ASSERT_TRUE(m_session->wait_report_step("loaded"));
    auto window = m_session->wait_window(kTitle);
    ASSERT_TRUE(window);
    const pid_t pid = m_session->program().pid();

    // Shown, the page loaded, nobody typing: no spell checker at all.
    EXPECT_FALSE(maps_library(pid, "libhunspell")) << "the spell checker was loaded before any edit";
    const long before = anonymous_kib(pid);
    ASSERT_GT(before, 0);

    ASSERT_NO_FATAL_FAILURE(edit("1"));
    const long editing = wait_anonymous(pid, [&](long kib) { return kib >= before + kDictionariesKib; });
    EXPECT_GE(editing, before + kDictionariesKib)
        << "the dictionaries did not load with the first edit (KiB before " << before << ", editing " << editing
        << ")";
    EXPECT_TRUE(maps_library(pid, "libhunspell"));

    ASSERT_TRUE(testing::request_close(*m_session, *window));
    ASSERT_TRUE(testing::wait_window_hidden(*m_session, kTitle));
    const long hidden = wait_anonymous(pid, [&](long kib) { return kib <= editing - kDictionariesKib; });
    EXPECT_LE(hidden, editing - kDictionariesKib)
        << "the dictionaries stayed while hidden (KiB editing " << editing << ", hidden " << hidden << ")";

    // Back from the tray, the page as it was; the next edit loads them again.
    auto activated = m_session->run({"gdbus", "call", "--session", "--dest", "net.varnok.desktop", "--object-path",
                                     "/net/varnok/desktop", "--method", "org.freedesktop.Application.Activate",
                                     "{}"});
    ASSERT_EQ(activated.exit_code, 0) << activated.output;
    ASSERT_TRUE(m_session->wait_window(kTitle));
    ASSERT_NO_FATAL_FAILURE(edit("2"));
    const long again = wait_anonymous(pid, [&](long kib) { return kib >= hidden + kDictionariesKib; });
    EXPECT_GE(again, hidden + kDictionariesKib) << "KiB hidden " << hidden << ", editing again " << again;
    EXPECT_EQ(m_session->report_steps("loaded").size(), 1u) << "the page was loaded again";
    EXPECT_EQ(m_session->report_steps("editing").back().value("value", ""), "1 2 ") << "the page lost its state";
}

TEST_F(Footprint, WithoutARenderNodeOnlyTheWebProcessLoadsAGlDriver) {
    if (fs::exists("/dev/dri/renderD128"))
        GTEST_SKIP() << "this machine has a render node: the window's process may draw with GL";
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(m_session->wait_report_step("loaded"));
    ASSERT_TRUE(m_session->wait_window(kTitle));
    const pid_t pid = m_session->program().pid();
    EXPECT_FALSE(maps_library(pid, "libLLVM")) << "the window's process loaded Mesa's software driver";
    EXPECT_FALSE(maps_library(pid, "_dri.so"));
    // The page was drawn: the web process, which renders it, still has its driver.
    const auto web = web_processes_of(pid);
    ASSERT_FALSE(web.empty());
    EXPECT_TRUE(maps_library(web.front(), "_dri.so"));
}

} // namespace
} // namespace varnok::e2e
