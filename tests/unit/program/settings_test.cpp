/*
 * Checks how the background setting is read from its JSON text, and how the two page calls read
 * and save it through a driver run. Reading falls back to true whenever no usable boolean is
 * found, while a failed save answers with an error and leaves what was on disk. The file tests
 * prepare the data folder first, then run the program, then compare its answers with what the
 * folder holds.
 */
#include "commands/settings.h"
#include "driver.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only a real boolean at the top level of a text that parses completely counts. The broken case
// lacks just its closing brace and still gives true, although false was already readable.
TEST(SettingsFile, ReadsTheBooleanOrTrue) {
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
    };
    for (auto& c : std::vector<Case>{
             {"false", R"({"backgroundEnabled": false})", false},
             {"true", R"({"backgroundEnabled": true})", true},
             {"other members", R"({"theme": "dark", "backgroundEnabled": false, "x": [1]})", false},
             {"string false", R"({"backgroundEnabled": "false"})", true},
             {"array", "[false]", true},
             {"empty", "", true},
             {"broken", R"({"backgroundEnabled": false)", true},
             {"invalid UTF-8", "{\"backgroundEnabled\": false, \"x\": \"\xff\"}", true},
             {"nested", R"({"settings": {"backgroundEnabled": false}})", true},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(varnok::background_enabled_from_text(c.text), c.enabled);
    }
}

TEST(SettingsFile, ReadingCreatesTheFolderButNeverTheFile) {
    DriverFixture driver;
    auto run = driver.run({R"({"id":1,"call":"get-background-settings"})"});
    // Filtering by the answer's prefix skips the lines the program writes at start-up.
    EXPECT_EQ(lines_starting_with(run.lines, R"({"id":1)"),
              std::vector<std::string>{R"({"id":1,"ok":true,"value":{"enabled":true}})"});
    EXPECT_TRUE(std::filesystem::is_directory(driver.data_dir()));
    EXPECT_FALSE(std::filesystem::exists(driver.settings_file()));
}

// The file is written anew instead of merged: "other" from the old file and "extra" from the
// arguments both disappear. The exact comparison also fixes that no newline follows the closing
// brace.
TEST(SettingsFile, SaveWritesExactlyThreeLinesAndDropsOtherMembers) {
    DriverFixture driver;
    driver.write_settings(R"({"backgroundEnabled": true, "other": 1})");
    auto run = driver.run({R"({"id":1,"call":"set-background-enabled","args":{"enabled":false,"extra":1}})",
                           R"({"id":2,"call":"get-background-settings"})"});
    // The parentheses around the vector are needed because the macro would otherwise split its
    // arguments at the comma inside the braces.
    EXPECT_EQ(lines_starting_with(run.lines, R"({"id":)"),
              (std::vector<std::string>{R"({"id":1,"ok":true,"value":{"enabled":false}})",
                                        R"({"id":2,"ok":true,"value":{"enabled":false}})"}));
    EXPECT_EQ(driver.read_settings(), "{\n  \"backgroundEnabled\": false\n}");
    struct stat info {};
    ASSERT_EQ(stat(driver.settings_file().c_str(), &info), 0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // expected mode is 0666 & ~022 = 0644, which a file left at 0600 would fail.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    // No temporary file is left beside it.
    for (auto& entry : std::filesystem::directory_iterator(driver.data_dir()))
        EXPECT_EQ(entry.path().filename().string().find("desktop-settings.json."), std::string::npos)
            << entry.path();
}

TEST(SettingsFile, UnwritableFolderFailsWithTheSystemTextAndKeepsTheOldFile) {
    DriverFixture driver;
    driver.write_settings(R"({"backgroundEnabled": false})");
    // Has to follow write_settings, which needs a writable folder. Read and execute still let the
    // old file be opened, but no new entry can be created beside it.
    std::filesystem::permissions(driver.data_dir(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (access(driver.data_dir().c_str(), W_OK) == 0)
        GTEST_SKIP() << "the data folder stays writable for this user (root ignores permission bits)";
    auto run = driver.run({R"({"id":1,"call":"set-background-enabled","args":{"enabled":true}})",
                           R"({"id":2,"call":"get-background-settings"})"});
    EXPECT_EQ(lines_starting_with(run.lines, R"({"id":)"),
              (std::vector<std::string>{
                  "{\"id\":1,\"ok\":false,\"error\":\"ذخیره تنظیمات ممکن نشد: Permission denied\"}",
                  R"({"id":2,"ok":true,"value":{"enabled":false}})"}));
    // The second answer shows the old value still in effect; this shows that the file kept its
    // exact text, spacing included.
    EXPECT_EQ(driver.read_settings(), R"({"backgroundEnabled": false})");
}

TEST(SettingsFile, PathTakenByAFolderFailsForAnyUser) {
    DriverFixture driver;
    // Makes the settings path itself a folder. This fails even for root, unlike the permission
    // bits above, and reading it then falls back to true.
    std::filesystem::create_directories(driver.settings_file());
    auto run = driver.run({R"({"id":1,"call":"set-background-enabled","args":{"enabled":false}})",
                           R"({"id":2,"call":"get-background-settings"})"});
    EXPECT_EQ(lines_starting_with(run.lines, R"({"id":)"),
              (std::vector<std::string>{
                  "{\"id\":1,\"ok\":false,\"error\":\"ذخیره تنظیمات ممکن نشد: Is a directory\"}",
                  R"({"id":2,"ok":true,"value":{"enabled":true}})"}));
    EXPECT_TRUE(std::filesystem::is_directory(driver.settings_file()));
}

TEST(SettingsFile, FolderThatCannotBeCreatedFails) {
    DriverFixture driver;
    // A file where the data folder should be: the folder cannot be created, whoever runs the test.
    std::filesystem::create_directories(driver.data_dir().parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(driver.data_dir()) << "in the way";
    auto run = driver.run({R"({"id":1,"call":"set-background-enabled","args":{"enabled":true}})",
                           R"({"id":2,"call":"get-background-settings"})", R"({"tray_menu":"background"})"});
    // Two answers are expected from three inputs, since the tray choice carries no id.
    auto answers = lines_starting_with(run.lines, R"({"id":)");
    ASSERT_EQ(answers.size(), 2u);
    // rfind with position 0 matches only at the start, so the system's own text after the prefix
    // is left open.
    EXPECT_EQ(answers[0].rfind("{\"id\":1,\"ok\":false,\"error\":\"ذخیره تنظیمات ممکن نشد: ", 0), 0u)
        << answers[0];
    EXPECT_EQ(answers[1], R"({"id":2,"ok":true,"value":{"enabled":true}})");
    // The tray choice meets the same blocked folder, and no mark line may be written for it.
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"mark")").empty());
}

} // namespace
