// The window's keys, zoom steps and context menu rules, and where downloads go and what they are called.

#include "downloads/downloads.h"
#include "shell/web_view.h"
#include "support/utf8.h"

#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace varnok {
namespace {

namespace fs = std::filesystem;
using shell::KeyChord;
using shell::MenuEntryFate;
using shell::ViewCommand;

TEST(ViewShortcut, BrowserKeys) {
    // An empty command means the shortcut is not the program's and the key goes to the page.
    struct Case {
        KeyChord chord;
        std::optional<ViewCommand> command;
    };
    // Modifiers left out of an initializer are false. They have to match exactly: Ctrl+Q quits,
    // but Ctrl+Shift+Q and Ctrl+Alt+Q do not. Zooming in accepts "equal" without Shift and "plus"
    // with it, since on many keyboards the two share one key.
    const Case cases[] = {
        {{.key = "q", .ctrl = true}, ViewCommand::Quit},
        {{.key = "r", .ctrl = true}, ViewCommand::Reload},
        {{.key = "F5"}, ViewCommand::Reload},
        {{.key = "r", .ctrl = true, .shift = true}, ViewCommand::ReloadBypassingCache},
        {{.key = "F5", .ctrl = true}, ViewCommand::ReloadBypassingCache},
        {{.key = "equal", .ctrl = true}, ViewCommand::ZoomIn},
        {{.key = "plus", .ctrl = true, .shift = true}, ViewCommand::ZoomIn},
        {{.key = "KP_Add", .ctrl = true}, ViewCommand::ZoomIn},
        {{.key = "minus", .ctrl = true}, ViewCommand::ZoomOut},
        {{.key = "KP_Subtract", .ctrl = true}, ViewCommand::ZoomOut},
        {{.key = "0", .ctrl = true}, ViewCommand::ZoomReset},
        {{.key = "KP_0", .ctrl = true}, ViewCommand::ZoomReset},
        // Left to the page: plain letters, other modifiers, other keys.
        {{.key = "q"}, std::nullopt},
        {{.key = "r"}, std::nullopt},
        {{.key = "q", .ctrl = true, .shift = true}, std::nullopt},
        {{.key = "q", .ctrl = true, .alt = true}, std::nullopt},
        {{.key = "r", .ctrl = true, .super = true}, std::nullopt},
        {{.key = "F5", .shift = true}, std::nullopt},
        {{.key = "c", .ctrl = true}, std::nullopt},
        {{.key = "w", .ctrl = true}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace spells out the chord, because the failing line is the same for all the cases.
        SCOPED_TRACE(std::string(c.chord.key) + (c.chord.ctrl ? " ctrl" : "") +
                     (c.chord.shift ? " shift" : "") + (c.chord.alt ? " alt" : "") +
                     (c.chord.super ? " super" : ""));
        EXPECT_EQ(shell::view_shortcut(c.chord), c.command);
    }
}

TEST(ZoomLevel, StepsStopAtBothEndsAndBetweenStepsMovesToTheNext) {
    // The second argument is the direction: 1 goes up one step and -1 goes down one.
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(1.0, 1), 1.1);
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(1.0, -1), 0.9);
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(1.1, -1), 1.0);
    // 1.2 is not a step itself. It lies between 1.1 and 1.25, so going up gives 1.25 and going
    // down gives 1.1, without skipping a step.
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(1.2, 1), 1.25);
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(1.2, -1), 1.1);
    // At the highest and lowest steps, 3.0 and 0.3, a further move returns the same level.
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(3.0, 1), 3.0);
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(0.3, -1), 0.3);
    // Zero is not taken for a very small zoom, whose next step up would be 0.3; it leads back to
    // the normal size.
    EXPECT_DOUBLE_EQ(shell::next_zoom_level(0.0, 1), 1.0);
}

TEST(ContextMenu, KeepsWhatWorksInOneWindowAndInspectOnlyInDevelopment) {
    // These entries are kept whether or not the build is a development one, so each name is tried
    // with both values.
    for (const char* kept : {"cut", "copy", "paste", "paste-as-plain-text", "select-all", "copy-link",
                             "copy-image", "copy-image-url", "spelling-guess", "no-guesses-found",
                             "ignore-spelling", "learn-spelling", "separator", "reload", "insert-emoji"})
        for (bool dev : {false, true})
            EXPECT_EQ(shell::context_menu_fate(kept, dev), MenuEntryFate::Keep) << kept << " dev " << dev;
    // An unknown name and an empty one are dropped too: an entry has to be recognized to stay in
    // the menu.
    for (const char* dropped : {"open-link-in-new-window", "download-link", "open-image-in-new-window",
                                "download-image", "open-frame-in-new-window", "go-back", "go-forward", "stop",
                                "download-video", "open-video-in-new-window", "no-action", "unknown", ""})
        for (bool dev : {false, true})
            EXPECT_EQ(shell::context_menu_fate(dropped, dev), MenuEntryFate::Drop)
                << dropped << " dev " << dev;
    // Opening a link is neither kept as it is nor removed; it has a fate of its own.
    EXPECT_EQ(shell::context_menu_fate("open-link", false), MenuEntryFate::OpenByLinkRules);
    EXPECT_EQ(shell::context_menu_fate("inspect-element", true), MenuEntryFate::Keep);
    EXPECT_EQ(shell::context_menu_fate("inspect-element", false), MenuEntryFate::Drop);
}

TEST(DownloadNames, NumberedAlternatives) {
    // n is the number put into the name; 0 stands for the first try and leaves the name unchanged.
    struct Case {
        std::string_view name;
        unsigned n;
        std::string expected;
    };
    // The number goes before the extension, or at the end if there is none. "archive.tar.gz" keeps
    // ".tar.gz" together, while "a.b.c" counts only ".c". The 26 letters after the dot in the last
    // case are too long to pass for an extension, so the number follows the whole name.
    const Case cases[] = {
        {"report.csv", 0, "report.csv"},
        {"report.csv", 1, "report (1).csv"},
        {"report.csv", 12, "report (12).csv"},
        {"README", 2, "README (2)"},
        {"archive.tar.gz", 1, "archive (1).tar.gz"},
        {"a.b.c", 1, "a.b (1).c"},
        {"گزارش ماهانه.xlsx", 3, "گزارش ماهانه (3).xlsx"},
        {"name.averyveryverylongextension", 1, "name.averyveryverylongextension (1)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloads::numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(DownloadNames, SafeNamesHaveNoFoldersControlsOrHiddenDots) {
    // suggested is a view because one case holds a byte that is not valid UTF-8.
    struct Case {
        std::string_view suggested;
        std::string expected;
    };
    // Only the part after the last slash or backslash is used, so "../../.bashrc" becomes
    // ".bashrc"; dots and spaces are then trimmed from the ends, which leaves "bashrc". Control
    // characters disappear without a replacement, whereas an invalid byte becomes U+FFFD. If
    // nothing remains, as with "..", the name is "download".
    const Case cases[] = {
        {"report.csv", "report.csv"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\x\\report.csv", "report.csv"},
        {"a\nb\tc\x7f.txt", "abc.txt"},
        {"  . name . ", "name"},
        {"..", "download"},
        {"", "download"},
        {std::string_view("bad\xff.csv"), "bad\uFFFD.csv"},
        {"گزارش.csv", "گزارش.csv"},
        // Marks that reorder or hide text: "cod\u202Egpj.exe" would read as "codexe.jpg".
        {"cod\u202Egpj.exe", "codgpj.exe"},
        {"a\u202A\u202B\u202C\u202Db.txt", "ab.txt"},
        {"\u2066\u2067x\u2068\u2069.pdf", "x.pdf"},
        {"\u200Bx\u200D\u200E\u200F\u061C.pdf", "x.pdf"},
        {"a\u2028b\u2029c\u0085.txt", "abc.txt"},
        {"\u200F.bashrc", "bashrc"},
        // The zero-width non-joiner is part of Persian spelling, and neighbours of the marks stay.
        {"گزارش\u200Cها.csv", "گزارش\u200Cها.csv"},
        {"\u2029\u202F\u2070\u2065.txt", "\u202F\u2070\u2065.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloads::safe_file_name(c.suggested), c.expected) << c.suggested;

    // Long names are cut at a character boundary with their extension kept.
    std::string long_name;
    // Each of these letters takes two bytes in UTF-8, so the name has 300 bytes, or 304 with the
    // extension, well over the 200 allowed below.
    for (int i = 0; i < 150; ++i)
        long_name += "گ";
    auto cut = downloads::safe_file_name(long_name + ".csv");
    EXPECT_LE(cut.size(), 200u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".csv");
    // A cut through the middle of a two-byte letter would leave invalid UTF-8.
    EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(DownloadFolder, TheDesktopsFolderOrDownloadsInHome) {
    // The first argument is the folder the desktop names, if it names one; the second is the home
    // folder, used for the fallback.
    EXPECT_EQ(downloads::downloads_folder(fs::path("/home/u/Dl"), "/home/u"), fs::path("/home/u/Dl"));
    EXPECT_EQ(downloads::downloads_folder(std::nullopt, "/home/u"), fs::path("/home/u/Downloads"));
    // A relative folder or the home folder itself (how the desktop says "none") is not a Downloads folder.
    EXPECT_EQ(downloads::downloads_folder(fs::path("Dl"), "/home/u"), fs::path("/home/u/Downloads"));
    // As paths, "/home/u/" and "/home/u" compare unequal, so the trailing slash must be discounted
    // before the home folder is recognized.
    EXPECT_EQ(downloads::downloads_folder(fs::path("/home/u/"), "/home/u"), fs::path("/home/u/Downloads"));
}

TEST(DownloadFolder, FileUrlsEncodeEverythingButPlainCharacters) {
    // Slashes stay as separators, but spaces and even parentheses are encoded.
    EXPECT_EQ(downloads::file_url("/home/u/Downloads/report (1).csv"),
              "file:///home/u/Downloads/report%20%281%29.csv");
    // The letter is encoded byte by byte, as DA and AF. Left bare, "#" would start a fragment, "?"
    // a query and "%" an escape, and the URL would name another file.
    EXPECT_EQ(downloads::file_url("/tmp/گ#?%"), "file:///tmp/%DA%AF%23%3F%25");
}

// Each member is built from the one above it, so their order matters. m_folder does not exist at
// first, and neither does its parent "new", so create_partial has to make both.
class DownloadFiles : public ::testing::Test {
  protected:
    // With an empty root, m_folder would be a relative path and the tests would write into the
    // working directory.
    void SetUp() override { ASSERT_FALSE(m_root.empty()); }

    test::TempFolder m_temp;
    const fs::path m_root = m_temp.path();
    const fs::path m_folder = m_root / "new" / "Downloads";
};

TEST_F(DownloadFiles, PartialsAreFreshAndSettlingNeverReplaces) {
    auto first = downloads::create_partial(m_folder, "report.csv");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, m_folder / "report.csv.part") << "the folder is created";
    // The first partial is already on disk although nothing has been written to it, so the same
    // request has to move on to the next number.
    auto second = downloads::create_partial(m_folder, "report.csv");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, m_folder / "report (1).csv.part");

    // The final name is taken only after both partials exist, as when another program saves a file
    // during the download.
    test::write_file(m_folder / "report.csv", "older");
    test::write_file(*first, "first");
    test::write_file(*second, "second");
    // The final name is chosen afresh from the wanted name, not from the partial's. "report.csv"
    // is now taken, so the first download becomes "report (1).csv"; the second, whose partial
    // already had the number 1, has to become "report (2).csv".
    auto settled = downloads::settle(*first, m_folder, "report.csv");
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, m_folder / "report (1).csv");
    settled = downloads::settle(*second, m_folder, "report.csv");
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, m_folder / "report (2).csv");
    // The contents show that each download reached its own file and that the older one was not
    // overwritten.
    EXPECT_EQ(test::read_file(m_folder / "report.csv"), "older");
    EXPECT_EQ(test::read_file(m_folder / "report (1).csv"), "first");
    EXPECT_EQ(test::read_file(m_folder / "report (2).csv"), "second");
    // Settling moves the partial away instead of leaving a copy behind.
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_FALSE(fs::exists(*second));
}

TEST_F(DownloadFiles, AFolderThatCannotBeMadeIsAnError) {
    // A regular file stands where a parent folder is needed, so creating the directories must
    // fail, and the failure comes back as a result.
    test::write_file(m_root / "file", "x");
    EXPECT_FALSE(downloads::create_partial(m_root / "file" / "Downloads", "a.csv"));
    // Here the folder is fine but there is no partial to move.
    EXPECT_FALSE(downloads::settle(m_root / "missing.part", m_root, "a.csv"));
}

} // namespace
} // namespace varnok
