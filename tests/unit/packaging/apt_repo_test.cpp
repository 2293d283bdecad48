// The apt repository tool and the Debian package's source: which repository addresses a package may
// name, which keys may sign, which standby key a package may also trust, a repository published in two
// steps that gpgv and apt's indices accept, and the source and pin a package carries. Runs the real gpg,
// gpgv, apt-ftparchive, dpkg-deb and apt on tiny stand-in packages.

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

    // The public half of a key make_key made.
    fs::path public_key(const std::string& name) {
        fs::path file = m_dir / (name + ".pub.asc");
        auto exported = run(m_dir, {"sh", "-c", "GNUPGHOME=\"keys/$1\" gpg --batch --armor --export > \"$2\"",
                                    "sh", name, file.string()});
        EXPECT_EQ(exported.code, 0) << exported.output;
        return file;
    }

    fs::path make_deb(const std::string& version, const std::string& package = "varnok-desktop") {
        fs::path root = m_dir / ("pkg-" + package + "-" + version);
        fs::create_directories(root / "DEBIAN");
        std::ofstream(root / "DEBIAN" / "control")
            << "Package: " << package << "\nVersion: " << version
            << "\nArchitecture: amd64\nMaintainer: Test <test@localhost>\nDescription: test\n test\n";
        std::string file_version = version.substr(version.find(':') + 1);
        fs::path deb = m_dir / (package + "_" + file_version + "_amd64.deb");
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

TEST_F(AptRepoTest, StandbyKeyJoinsTheKeyringOnlyAsOnePublicKeyOtherThanTheSigningKey) {
    fs::path key = make_key("release");
    fs::path standby = make_key("standby");
    fs::path other = make_key("other");
    fs::path two_keys = m_dir / "two.asc";
    public_key("standby");
    public_key("other");
    ASSERT_EQ(run(m_dir, {"sh", "-c", "cat standby.pub.asc other.pub.asc > two.asc"}).code, 0);
    fs::path own_public = public_key("release");
    std::ofstream(m_dir / "text") << "not a key\n";
    struct Case {
        std::string name;
        fs::path next;
        std::string why;
    };
    const std::vector<Case> refused = {
        {"a secret key", standby, "holds a secret key"},
        {"the signing key", own_public, "is the signing key itself"},
        {"two keys", two_keys, "more than one key"},
        {"not a key", m_dir / "text", "is not an OpenPGP public key"},
        {"missing", m_dir / "missing.asc", "cannot read the standby key file"},
    };
    for (const auto& c : refused) {
        auto ran = run(m_dir, {"bash", kTool.string(), "keyring", "--key", key.string(), "--next-key",
                               c.next.string(), "--out", "keyring.gpg"});
        EXPECT_NE(ran.code, 0) << c.name;
        EXPECT_NE(ran.output.find(c.why), std::string::npos) << c.name << ": " << ran.output;
        EXPECT_FALSE(fs::exists(m_dir / "keyring.gpg")) << c.name;
    }

    // With the standby key, the keyring verifies a repository either key signs, and no other.
    auto keyring = run(m_dir, {"bash", kTool.string(), "keyring", "--key", key.string(), "--next-key",
                               (m_dir / "standby.pub.asc").string(), "--out", "keyring.gpg"});
    ASSERT_EQ(keyring.code, 0) << keyring.output;
    const fs::path in_release = m_dir / "repo" / "dists" / "stable" / "InRelease";
    for (const auto& [signer, trusted] : {std::pair{key, true}, {standby, true}, {other, false}}) {
        auto published = run(m_dir, {"bash", kTool.string(), "publish", "--key", signer.string(), "--repo",
                                     "repo", make_deb("1.0")});
        ASSERT_EQ(published.code, 0) << published.output;
        auto verified =
            run(m_dir, {"gpgv", "--keyring", (m_dir / "keyring.gpg").string(), in_release.string()});
        EXPECT_EQ(verified.code == 0, trusted) << signer << ": " << verified.output;
    }
    EXPECT_TRUE(fs::is_empty(m_dir / "user-gnupg"));
}

// The package's apt files as apt itself reads them, from a private apt state: the source's inline keys
// trust a repository the standby key signs, and the pin lets apt take this package alone from it, though
// the repository offers another name.
TEST_F(AptRepoTest, PackageSourceTrustsItsKeysInlineAndItsPinRefusesEveryOtherPackage) {
    fs::path key = make_key("release");
    make_key("standby");
    fs::path standby = m_dir / "standby.asc";
    ASSERT_EQ(run(m_dir, {"bash", kTool.string(), "keyring", "--key", key.string(), "--next-key",
                          public_key("standby").string(), "--out", "keyring.gpg"})
                  .code,
              0);
    // A stand-in bundle: the marker, and an executable the package strips.
    const fs::path bundle = m_dir / "bundle";
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "share" / "varnok-desktop");
    fs::create_directories(bundle / "share" / "applications");
    fs::copy_file("/bin/true", bundle / "bin" / "varnok-desktop");
    std::ofstream(bundle / "share" / "varnok-desktop" / "bundle") << "varnok-desktop bundle 1\n";
    std::ofstream(bundle / "share" / "applications" / "net.varnok.desktop.desktop")
        << "[Desktop Entry]\nType=Application\nName=Varnok\nExec=varnok-desktop %U\n";
    auto built = run(m_dir, {"bash", kMakeDeb.string(), "--bundle", bundle.string(), "--version", "1.0",
                             "--apt-url", "https://apt.varnok.test:8443/apt", "--apt-keyring", "keyring.gpg",
                             "--out", "out", "--notes", "First \"release\""});
    ASSERT_EQ(built.code, 0) << built.output;
    const fs::path deb = m_dir / "out" / "varnok-desktop_1.0_amd64.deb";
    ASSERT_EQ(run(m_dir, {"dpkg-deb", "--extract", deb.string(), "root"}).code, 0);
    const fs::path root = m_dir / "root";
    const std::string sources = read_file(root / "etc/apt/sources.list.d/varnok-desktop.sources");
    EXPECT_NE(sources.find("\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n"), std::string::npos)
        << sources;
    EXPECT_FALSE(fs::exists(root / "usr/share/keyrings")) << "a keyring file would go with apt remove";
    const std::string pin = read_file(root / "etc/apt/preferences.d/varnok-desktop.pref");
    EXPECT_NE(pin.find("Package: *\nPin: origin \"apt.varnok.test\"\nPin-Priority: -1\n"), std::string::npos)
        << pin;
    auto conffiles = run(m_dir, {"sh", "-c", "dpkg-deb --info \"$1\" conffiles", "sh", deb.string()});
    EXPECT_EQ(conffiles.output,
              "/etc/apt/sources.list.d/varnok-desktop.sources\n/etc/apt/preferences.d/varnok-desktop.pref\n");

    // The repository, signed by the standby key, offers the package and a newer version of a package
    // every system has (Debian's own carries the epoch 1).
    ASSERT_EQ(run(m_dir, {"bash", kTool.string(), "publish", "--key", standby.string(), "--repo", "repo",
                          make_deb("2.0"), make_deb("1:99.0", "login")})
                  .code,
              0);
    // apt, pointed at a private state, with the package's source and pin.
    const fs::path apt = m_dir / "apt";
    for (const auto* folder : {"sources.list.d", "preferences.d", "lists/partial", "cache/archives/partial"})
        fs::create_directories(apt / folder);
    std::ofstream(apt / "sources.list").flush();
    // Served from a file: address, which apt verifies as it does a server's; a file: address has no
    // host, so the pin names the empty origin here.
    std::string served = sources;
    served.replace(served.find("https://apt.varnok.test:8443/apt"), 32, "file:" + (m_dir / "repo").string());
    std::ofstream(apt / "sources.list.d" / "varnok-desktop.sources") << served;
    std::string local_pin = pin;
    for (size_t at; (at = local_pin.find("\"apt.varnok.test\"")) != std::string::npos;)
        local_pin.replace(at, 17, "\"\"");
    std::ofstream(apt / "preferences.d" / "varnok-desktop.pref") << local_pin;
    const std::vector<std::string> options = {
        "-o", "Dir::Etc::sourcelist=" + (apt / "sources.list").string(),
        "-o", "Dir::Etc::sourceparts=" + (apt / "sources.list.d").string(),
        "-o", "Dir::Etc::preferences=" + (apt / "preferences").string(),
        "-o", "Dir::Etc::preferencesparts=" + (apt / "preferences.d").string(),
        "-o", "Dir::State::Lists=" + (apt / "lists").string(),
        "-o", "Dir::Cache=" + (apt / "cache").string(),
        "-o", "Acquire::Languages=none"};
    auto apt_run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin() + 1, options.begin(), options.end());
        return run(m_dir, argv);
    };
    auto updated = apt_run({"apt-get", "update"});
    ASSERT_EQ(updated.code, 0) << updated.output;
    ASSERT_EQ(updated.output.find("Err:"), std::string::npos) << updated.output;
    auto policy = apt_run({"apt-cache", "policy", "varnok-desktop", "login"});
    EXPECT_NE(policy.output.find("  Candidate: 2.0\n"), std::string::npos) << policy.output;
    EXPECT_NE(policy.output.find("1:99.0 -1\n"), std::string::npos) << policy.output;
    EXPECT_EQ(policy.output.find("Candidate: 1:99.0"), std::string::npos) << policy.output;
}

} // namespace
