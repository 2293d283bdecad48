// The release's update manifest: the archive's address follows the build's update endpoint unless a
// base address is given, the texts are JSON strings, and what cannot make a valid address is refused.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// VARNOK_PACKAGING_DIR must be a string literal macro set by the build, because it is joined to
// the name at compile time.
const fs::path kTool = VARNOK_PACKAGING_DIR "/update-manifest";

// The code stays -1 unless the command exited normally, so a test that wants 0 or a given refusal
// can tell a crash apart.
struct Ran {
    int code = -1;
    std::string out, err;
};

// Inside single quotes the shell takes all characters literally except the quote itself, which has
// to close the text, be escaped and open it again: a'b becomes 'a'\''b'. Empty text gives '',
// which still counts as an argument.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class UpdateManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/varnok-manifest-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        m_archive = m_dir / "varnok-desktop_1.2.0_linux-x86_64.app.tar.gz";
        std::ofstream(m_archive) << "archive";
        // The signature lies beside the archive under the archive's name plus .minisig. The
        // unnamed streams close at the end of their statements, so both files are complete before
        // the tool starts.
        std::ofstream(m_archive.string() + ".minisig") << "untrusted comment: x\nsignature\n";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Calls the tool with the archive, version and platform the tests share, then with the case's
    // own arguments, each quoted so that spaces and control characters arrive intact.
    Ran manifest(const std::vector<std::string>& args) {
        std::string line = quote(kTool.string()) + " --archive " + quote(m_archive.string()) +
                           " --version 1.2.0 --platform linux-x86_64-app";
        for (const auto& arg : args)
            line += " " + quote(arg);
        // std::system hands back a status but no output, so both streams go to files in the test's
        // folder and are read afterwards.
        line += " >" + quote((m_dir / "out").string()) + " 2>" + quote((m_dir / "err").string());
        int status = std::system(("bash " + line).c_str());
        // The wait status is packed and has to be taken apart before it is compared with an exit
        // code.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(m_dir / "out"), slurp(m_dir / "err")};
    }

    fs::path m_dir, m_archive;
};

TEST_F(UpdateManifestTest, ArchiveAddressFollowsTheEndpointUnlessABaseIsGiven) {
    const std::string name = m_archive.filename().string();
    struct Case {
        std::vector<std::string> args;
        std::string url;
    };
    // The endpoint's last segment gives way to the archive's name and the rest stays, port
    // included: /beta/feed.json becomes /beta/ plus the name. With a base address the endpoint's
    // path plays no part, and the base's closing slash is not doubled.
    const std::vector<Case> cases = {
        {{"--endpoint", "https://cdn.varnok.net/c763722/desktop/varnok/stable/latest.json"},
         "https://cdn.varnok.net/c763722/desktop/varnok/stable/" + name},
        {{"--endpoint", "https://updates.example.org:8443/beta/feed.json"},
         "https://updates.example.org:8443/beta/" + name},
        {{"--endpoint", "https://updates.example.org/latest.json"}, "https://updates.example.org/" + name},
        {{"--endpoint", "https://cdn.varnok.net/stable/latest.json", "--base-url",
          "https://downloads.varnok.net/d/"},
         "https://downloads.varnok.net/d/" + name},
    };
    for (const auto& c : cases) {
        auto ran = manifest(c.args);
        // Stops here on failure, since parsing the empty or partial output of a failed run would
        // throw and hide the tool's own message.
        ASSERT_EQ(ran.code, 0) << c.args[1] << ": " << ran.err;
        auto json = nlohmann::json::parse(ran.out);
        EXPECT_EQ(json["platforms"]["linux-x86_64-app"]["url"], c.url) << ran.out;
        EXPECT_EQ(json["version"], "1.2.0");
    }
}

// Quotes, a backslash, a newline and a tab each need escaping in JSON. Comparing after the parse
// checks the text itself and leaves the spelling of the escapes open.
TEST_F(UpdateManifestTest, NotesAreCarriedAsTextAndTheSignatureWhole) {
    auto ran = manifest({"--endpoint", "https://cdn.varnok.net/s/latest.json", "--notes",
                         "Fixes \"sync\" \\ and\n\tthe tray"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    auto json = nlohmann::json::parse(ran.out);
    EXPECT_EQ(json["notes"], "Fixes \"sync\" \\ and\n\tthe tray");
    // This value belongs to the exact bytes SetUp writes to the .minisig file, so the two have to
    // change together.
    EXPECT_EQ(json["platforms"]["linux-x86_64-app"]["signature"],
              "dW50cnVzdGVkIGNvbW1lbnQ6IHgKc2lnbmF0dXJlCg==");
}

TEST_F(UpdateManifestTest, RefusesWhatCannotGiveAnHttpsAddressOfTheArchive) {
    struct Case {
        std::vector<std::string> args;
        std::string why;
    };
    // The first three endpoints fail for different reasons under one message: plain http, no path
    // at all, and a path that ends in a slash and so names no file. The bell is refused in notes
    // although newline and tab are accepted above.
    const std::vector<Case> cases = {
        {{"--endpoint", "http://cdn.varnok.net/s/latest.json"}, "no https address of a file"},
        {{"--endpoint", "https://cdn.varnok.net"}, "no https address of a file"},
        {{"--endpoint", "https://cdn.varnok.net/s/"}, "no https address of a file"},
        {{"--endpoint", "https://cdn.varnok.net/s/latest.json", "--base-url", "http://cdn.varnok.net/s"},
         "--base-url 'http://cdn.varnok.net/s' is no https address"},
        {{"--endpoint", "https://cdn.varnok.net/s/latest.json", "--base-url", "https://cdn.varnok.net/a b"},
         "is no https address"},
        {{"--endpoint", "https://cdn.varnok.net/s/latest.json", "--notes", std::string("bell \a")},
         "control characters"},
    };
    for (const auto& c : cases) {
        auto ran = manifest(c.args);
        EXPECT_NE(ran.code, 0) << c.args.back();
        // The message is checked as well as the code, so a case cannot pass by being refused for
        // some other reason.
        EXPECT_NE(ran.err.find(c.why), std::string::npos) << c.args.back() << ": " << ran.err;
    }
}

} // namespace
