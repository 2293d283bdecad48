// The one private /tmp of the tests, through the tool that runs a command in one: what stays reachable,
// what is hidden, and the refusal where the new /tmp would hide a path that was to stay.

#include "files.h"
#include "private_tmp.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace varnok::test {
namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Ran {
    int code = -1;
    std::string output; // standard output and error
};

Ran run_private(const std::vector<std::string>& options, const std::string& script) {
    std::string line = quote(private_tmp_tool().string());
    for (const auto& option : options)
        line += " " + quote(option);
    line += " -- sh -c " + quote(script) + " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe)
        return ran;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        ran.output.append(buffer, n);
    const int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

class PrivateTmp : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a private /tmp needs root";
        ASSERT_FALSE(m_kept.path().empty());
        ASSERT_FALSE(m_other.path().empty());
        write_file(m_kept.path() / "sub" / "file", "kept");
        write_file(m_other.path() / "file", "other");
    }

    TempFolder m_kept{"/tmp"}, m_other{"/tmp"};
};

TEST_F(PrivateTmp, KeepsWhatItIsToldAndTheTreeAndHidesTheRest) {
    const std::string kept = (m_kept.path() / "sub" / "file").string();
    const std::string other = (m_other.path() / "file").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string script;
        std::string output;
    } cases[] = {
        {"a kept path", {"--keep", kept}, "cat " + quote(kept) + "; test -e " + quote(other) + " || echo ' hidden'",
         "kept hidden\n"},
        {"the build folder, always", {}, "test -x " + quote(self) + " && echo reachable", "reachable\n"},
        {"all but a pattern",
         {"--keep-all", "--except", m_other.path().filename().string()},
         "cat " + quote(kept) + "; test -e " + quote(other) + " || echo ' hidden'", "kept hidden\n"},
        {"a folder shown under a name", {"--show", (m_kept.path() / "sub").string(), "shown"},
         "cat /tmp/shown/file", "kept"},
        // Run twice: what one run leaves in its /tmp, the next does not see, nor does the machine.
        {"a fresh /tmp", {}, "test -e /tmp/mine && echo seen; touch /tmp/mine; echo made", "made\n"},
        {"a fresh /tmp again", {}, "test -e /tmp/mine && echo seen; touch /tmp/mine; echo made", "made\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run_private(c.options, c.script);
        EXPECT_EQ(ran.code, 0) << ran.output;
        EXPECT_EQ(ran.output, c.output);
    }
    EXPECT_FALSE(fs::exists("/tmp/mine"));
}

// A path reached through a link in /tmp that the private /tmp does not keep: the set-up says so rather
// than run the command where the path is gone.
TEST_F(PrivateTmp, RefusesWhereTheNewTmpWouldHideAKeptPath) {
    TempFolder outside{VARNOK_PRIVATE_TMP_TEST_DIR};
    ASSERT_FALSE(outside.path().empty());
    const fs::path link_in_tmp = m_kept.path().string() + "-link";
    fs::create_symlink(m_kept.path(), link_in_tmp);
    fs::create_symlink(link_in_tmp / "sub", outside.path() / "through");
    const std::string path = (outside.path() / "through" / "file").string();
    auto ran = run_private({"--keep", path}, "cat " + quote(path));
    fs::remove(link_in_tmp);
    EXPECT_EQ(ran.code, 125) << ran.output;
    EXPECT_NE(ran.output.find("a private /tmp would hide " + path), std::string::npos) << ran.output;
}

} // namespace
} // namespace varnok::test
