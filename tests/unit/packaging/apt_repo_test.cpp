// The apt repository tool and the Debian package's source: which repository addresses a package may
// name, which keys may sign, and a repository published in two steps that gpgv and apt's indices
// accept. Runs the real gpg, gpgv, apt-ftparchive and dpkg-deb on tiny stand-in packages.

#include "files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using varnok::test::read_file;

const fs::path kTool = VARNOK_PACKAGING_DIR "/deb/apt-repo";
const fs::path kMakeDeb = VARNOK_PACKAGING_DIR "/deb/make-deb";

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

// Runs the command line (words quoted for sh) with GNUPGHOME and HOME in the test's folder.
Ran run(const fs::path& home, const std::vector<std::string>& argv) {
    std::string line = "cd " + quote(home.string()) + " && HOME=" + quote(home.string()) +
                       " GNUPGHOME=" + quote((home / "user-gnupg").string());
    for (const auto& word : argv)
        line += " " + quote(word);
    Ran ran;
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (!pipe)
        return ran;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        ran.output.append(buffer, n);
    int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

class AptRepoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.empty());
        fs::create_directories(m_dir / "user-gnupg");
        fs::permissions(m_dir / "user-gnupg", fs::perms::owner_all);
    }
    void TearDown() override {
        // The temporary homes' agents end with them; a key made here has its own.
        run(m_dir, {"sh", "-c", "for home in keys/*; do GNUPGHOME=$home gpgconf --kill all; done; true"});
    }

    // A fresh secret key, exported; `passphrase` empty for none.
    fs::path make_key(const std::string& name, const std::string& passphrase = "") {
        fs::path home = m_dir / "keys" / name;
        fs::create_directories(home);
        fs::permissions(home, fs::perms::owner_all);
        fs::path file = m_dir / (name + ".asc");
        auto made =
            run(m_dir, {"sh", "-c",
                        "export GNUPGHOME=\"$1\"; gpg --batch --quiet --pinentry-mode loopback --passphrase "
                        "\"$2\" --quick-gen-key \"$3 <$3@localhost>\" ed25519 sign never && gpg --batch "
                        "--pinentry-mode loopback --passphrase \"$2\" --armor --export-secret-keys > \"$4\"",
                        "sh", home.string(), passphrase, name, file.string()});
        EXPECT_EQ(made.code, 0) << made.output;
        return file;
    }

    fs::path make_deb(const std::string& version) {
        fs::path root = m_dir / ("pkg-" + version);
        fs::create_directories(root / "DEBIAN");
        std::ofstream(root / "DEBIAN" / "control")
            << "Package: varnok-desktop\nVersion: " << version
            << "\nArchitecture: amd64\nMaintainer: Test <test@localhost>\nDescription: test\n test\n";
        fs::path deb = m_dir / ("varnok-desktop_" + version + "_amd64.deb");
        auto built = run(m_dir, {"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()});
        EXPECT_EQ(built.code, 0) << built.output;
        return deb;
    }

    varnok::test::TempFolder m_temp;
    const fs::path m_dir = m_temp.path();
};

TEST_F(AptRepoTest, RepositoryAddressIsHttpsOrThisMachineAndCannotBreakTheSourceFile) {
    struct Case {
        std::string url;
        bool accepted;
        std::string why; // part of the refusal
    };
    const std::vector<Case> cases = {
        {"https://cdn.varnok.net/c763722/desktop/varnok/apt", true, ""},
        {"https://cdn.varnok.net:8443/apt", true, ""},
        {"https://cdn.varnok.net", true, ""},
        {"http://127.0.0.1:48480/feed", true, ""},
        {"http://localhost/apt", true, ""},
        {"http://[::1]:8080/apt", true, ""},
        {"http://cdn.varnok.net/apt", false, "must use https"},
        {"http://localhost.example.com/apt", false, "must use https"},
        {"http://127.0.0.2/apt", false, "must use https"},
        // A second line would be a field of its own: this one would turn the signature check off.
        {"https://cdn.varnok.net/apt\nTrusted: yes", false, "not an https address"},
        {"https://cdn.varnok.net/apt Trusted: yes", false, "not an https address"},
        {"https://user:secret@cdn.varnok.net/apt", false, "not an https address"},
        {"https://cdn.varnok.net/apt?x=1", false, "not an https address"},
        {"https://cdn.varnok.net/apt#x", false, "not an https address"},
        {"https://cdn.varnok.net/../apt", false, "'..' segment"},
        {"ftp://cdn.varnok.net/apt", false, "not an https address"},
        {"file:///srv/apt", false, "not an https address"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto checked = run(m_dir, {"bash", kTool.string(), "check-url", c.url});
        EXPECT_EQ(checked.code == 0, c.accepted) << c.url << ": " << checked.output;
        EXPECT_NE(checked.output.find(c.why), std::string::npos) << c.url << ": " << checked.output;
    }
}

TEST_F(AptRepoTest, MakeDebRefusesABadAddressOrAnArmoredKeyringBeforeBuilding) {
    fs::path key = make_key("release");
    ASSERT_EQ(
        run(m_dir, {"bash", kTool.string(), "keyring", "--key", key.string(), "--out", "keyring.gpg"}).code,
        0);
    fs::create_directories(m_dir / "bundle");
    auto bad_url =
        run(m_dir, {"bash", kMakeDeb.string(), "--bundle", "bundle", "--version", "1.0", "--apt-url",
                    "http://cdn.varnok.net/apt", "--apt-keyring", "keyring.gpg", "--out", "out"});
    EXPECT_NE(bad_url.code, 0);
    EXPECT_NE(bad_url.output.find("must use https"), std::string::npos) << bad_url.output;
    auto armored =
        run(m_dir, {"bash", kMakeDeb.string(), "--bundle", "bundle", "--version", "1.0", "--apt-url",
                    "https://cdn.varnok.net/apt", "--apt-keyring", key.string(), "--out", "out"});
    EXPECT_NE(armored.code, 0);
    EXPECT_NE(armored.output.find("no binary keyring"), std::string::npos) << armored.output;
    EXPECT_FALSE(fs::exists(m_dir / "out"));
}

TEST_F(AptRepoTest, OnlyAnUnprotectedSecretKeySigns) {
    struct Case {
        std::string name;
        fs::path key;
        std::string why;
    };
    fs::path protected_key = make_key("protected", "a passphrase");
    fs::path public_key = m_dir / "public.asc";
    ASSERT_EQ(
        run(m_dir, {"sh", "-c", "GNUPGHOME=keys/protected gpg --batch --armor --export > public.asc"}).code,
        0);
    std::ofstream(m_dir / "text") << "not a key\n";
    const std::vector<Case> cases = {
        {"protected", protected_key, "passphrase is not supported"},
        {"public only", public_key, "holds no secret key"},
        {"not a key", m_dir / "text", "is not an OpenPGP secret key"},
        {"missing", m_dir / "missing.asc", "cannot read the apt key file"},
    };
    for (const auto& c : cases) {
        auto ran =
            run(m_dir, {"bash", kTool.string(), "keyring", "--key", c.key.string(), "--out", "keyring.gpg"});
        EXPECT_NE(ran.code, 0) << c.name;
        EXPECT_NE(ran.output.find(c.why), std::string::npos) << c.name << ": " << ran.output;
        EXPECT_FALSE(fs::exists(m_dir / "keyring.gpg")) << c.name;
    }
}

TEST_F(AptRepoTest, PublishedTwiceTheRepositoryHoldsBothVersionsSignedForTheKeyring) {
    fs::path key = make_key("release");
    auto keyring =
        run(m_dir, {"bash", kTool.string(), "keyring", "--key", key.string(), "--out", "keyring.gpg"});
    ASSERT_EQ(keyring.code, 0) << keyring.output;
    for (const std::string version : {"1.0", "2.0"}) {
        auto published = run(m_dir, {"bash", kTool.string(), "publish", "--key", key.string(), "--repo",
                                     "repo", make_deb(version)});
        ASSERT_EQ(published.code, 0) << published.output;
    }

    const fs::path dists = m_dir / "repo" / "dists" / "stable";
    for (const auto* signed_file : {"InRelease", "Release.gpg"}) {
        std::vector<std::string> argv = {"gpgv", "--keyring", (m_dir / "keyring.gpg").string(),
                                         (dists / signed_file).string()};
        if (std::string(signed_file) == "Release.gpg")
            argv.push_back((dists / "Release").string());
        auto verified = run(m_dir, argv);
        EXPECT_EQ(verified.code, 0) << signed_file << ": " << verified.output;
    }
    const std::string release = read_file(dists / "Release");
    for (const auto* field : {"Suite: stable\n", "Components: main\n", "Architectures: amd64\n",
                              " main/binary-amd64/Packages\n", "SHA256:\n"})
        EXPECT_NE(release.find(field), std::string::npos) << field << " in\n" << release;
    EXPECT_EQ(release.find("MD5Sum:"), std::string::npos) << release;
    const std::string packages = read_file(dists / "main" / "binary-amd64" / "Packages");
    for (const auto* version : {"1.0", "2.0"})
        EXPECT_NE(packages.find(std::string("Filename: pool/main/v/varnok-desktop/varnok-desktop_") +
                                version + "_amd64.deb\n"),
                  std::string::npos)
            << packages;

    // Signed by another key, the repository no longer verifies against the package's keyring.
    fs::path stranger = make_key("stranger");
    ASSERT_EQ(run(m_dir, {"bash", kTool.string(), "publish", "--key", stranger.string(), "--repo", "repo",
                          make_deb("2.0")})
                  .code,
              0);
    EXPECT_NE(
        run(m_dir, {"gpgv", "--keyring", (m_dir / "keyring.gpg").string(), (dists / "InRelease").string()})
            .code,
        0);

    // The keys went into temporary homes, never the user's.
    EXPECT_TRUE(fs::is_empty(m_dir / "user-gnupg"));
}

} // namespace
