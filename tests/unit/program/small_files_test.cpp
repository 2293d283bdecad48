// The settings and window-state files are read only up to a bound: a larger file, or anything that is
// not a regular file, reads exactly as a corrupt one, without being loaded into memory.

#include "commands/settings.h"
#include "driver.h"
#include "services/window_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Valid text padded with trailing spaces, which JSON allows, to `size` bytes.
void write_padded(const fs::path& path, const std::string& text, uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text << std::string(size - text.size(), ' ');
}

TEST(BoundedFiles, LargerThanTheBoundReadsAsCorrupt) {
    enum class Shape { Padded, Sparse, Pipe };
    struct Case {
        const char* name;
        Shape shape;
        // The size beyond the file's bound (padded and sparse files).
        intmax_t past_bound;
        bool read;
    };
    const Case cases[] = {
        {"small", Shape::Padded, -(1 << 19), true},
        {"one byte under the bound", Shape::Padded, -1, true},
        {"at the bound", Shape::Padded, 0, true},
        {"one byte over the bound", Shape::Padded, 1, false},
        {"sparse, 2 GiB", Shape::Sparse, (intmax_t{2} << 30) - (1 << 20), false},
        {"a named pipe", Shape::Pipe, 0, false},
    };

    struct File {
        const char* name;
        fs::path path;
        size_t bound;
        std::string valid;
        // Whether the file's content was taken (not the value a corrupt file gives).
        std::function<bool()> taken;
    };
    DriverFixture driver;
    const fs::path state = driver.root() / "state" / ".window-state.json";
    const File files[] = {
        {"settings", driver.settings_file(), varnok::kMaxSettingsFileSize, R"({"backgroundEnabled": false})",
         [&] {
             auto run = driver.run({R"({"id":1,"call":"get-background-settings"})"});
             auto answers = lines_starting_with(run.lines, R"({"id":1,)");
             EXPECT_EQ(answers.size(), 1u);
             return answers == std::vector<std::string>{R"({"id":1,"ok":true,"value":{"enabled":false}})"};
         }},
        {"window state", state, varnok::windowstate::kMaxStateFileSize,
         R"({"main": {"width": 1000, "height": 700, "x": 320, "y": 140, "prev_x": 300, "prev_y": 120,
             "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
         [&] { return !varnok::windowstate::load_state_file(state).empty(); }},
    };

    for (const auto& file : files)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(file.name) + ", " + c.name);
            fs::remove(file.path);
            fs::create_directories(file.path.parent_path());
            const auto size = static_cast<uintmax_t>(static_cast<intmax_t>(file.bound) + c.past_bound);
            switch (c.shape) {
            case Shape::Padded:
                write_padded(file.path, file.valid, size);
                break;
            case Shape::Sparse:
                std::ofstream(file.path, std::ios::binary) << file.valid;
                fs::resize_file(file.path, size);
                break;
            case Shape::Pipe:
                ASSERT_EQ(mkfifo(file.path.c_str(), 0600), 0);
                break;
            }
            EXPECT_EQ(file.taken(), c.read);
        }
}

} // namespace
