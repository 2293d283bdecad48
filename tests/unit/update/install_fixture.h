#pragma once

// The install tests' fixture: a real HTTPS server, keys of the real minisign tool, and an installed
// bundle in a temporary folder.

#include "fixtures.h"
#include "https_server.h"
#include "update/archive.h"
#include "update/trial.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace varnok::update {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using K = ArchiveEntry::Kind;

struct Chunk {
    size_t length;
    std::optional<std::uint64_t> total;
    bool operator==(const Chunk&) const = default;
};

// A real HTTPS server, keys of the real minisign tool, and an installed bundle in a temporary folder.
class InstallTest : public testing::Test {
  protected:
    // The bundle's folder goes under `parent` (the system's temporary folder when empty).
    explicit InstallTest(const fs::path& parent = {}) : m_folder(parent) {}

    static void SetUpTestSuite() {
        s_keys = new test::TempFolder();
        s_key = new test::MinisignKey(s_keys->path() / "release");
        s_other = new test::MinisignKey(s_keys->path() / "other");
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
        delete s_keys;
    }

    void SetUp() override {
        ASSERT_FALSE(m_folder.path().empty()) << "no temporary folder";
        ASSERT_TRUE(m_server.ok()) << "the local HTTPS server did not start";
        ASSERT_TRUE(s_key->ok()) << "minisign could not make keys";
        m_bundle = test::make_bundle(m_folder.path(), "old program");
        m_before = test::snapshot(m_bundle, true);
    }

    // Publishes `archive` signed with `signature` and runs check + download-and-install.
    Status<> publish_and_install(const std::string& archive, const std::string& signature,
                                 const InstallOptions& options = {}) {
        m_server.serve("/latest.json", 200,
                       R"({"version": "0.2.0", "platforms": {"linux-x86_64-app": {"url": ")" +
                           m_server.url("/app.tar.gz") + R"(", "signature": ")" + signature + R"("}}})");
        if (!m_archive_served)
            m_server.serve("/app.tar.gz", 200, archive, "application/gzip");
        return run_install(options);
    }

    Status<> run_install(const InstallOptions& options = {}) {
        auto updater = Updater::create({{m_server.url("/latest.json")},
                                        s_key->pubkey_setting(),
                                        m_server.ca_file(),
                                        std::chrono::seconds(30),
                                        m_next_pubkey},
                                       *Version::parse("0.1.5"));
        if (!updater)
            return Status<>::failure(updater.error());
        auto found = updater->check();
        if (!found)
            return Status<>::failure(found.error());
        if (!*found)
            return Status<>::failure("no update");
        return updater->download_and_install(
            **found,
            [this](size_t length, std::optional<std::uint64_t> total) {
                m_chunks.push_back({length, total});
            },
            [this] { ++m_downloaded; }, Result<fs::path>(m_bundle), options);
    }

    void expect_untouched() {
        EXPECT_EQ(test::snapshot(m_bundle, true), m_before);
        // Nothing left next to the bundle either.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_folder.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }

    // After an install: the new bundle, the one it replaced kept beside it with the record of the pair,
    // and nothing else.
    void expect_previous_kept(const std::map<std::string, std::string>& previous) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_folder.path()))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"varnok-desktop", "varnok-desktop.previous",
                                                ".varnok-desktop.trial"}));
        EXPECT_EQ(test::snapshot(trial::previous_of(m_bundle), true), previous);
        auto inspection = trial::inspect(m_bundle);
        EXPECT_EQ(inspection.state, trial::State::OnTrial);
        EXPECT_EQ(inspection.record.version, "0.2.0");
        EXPECT_EQ(inspection.record.previous, "0.1.5");
    }

    static inline test::TempFolder* s_keys = nullptr;
    static inline test::MinisignKey* s_key = nullptr;
    static inline test::MinisignKey* s_other = nullptr;

    test::HttpsServer m_server;
    test::TempFolder m_folder;
    fs::path m_bundle;
    std::map<std::string, std::string> m_before;
    std::vector<Chunk> m_chunks;
    int m_downloaded = 0;
    bool m_archive_served = false;
    std::string m_next_pubkey;
};

// Hands `path` and everything under it to another user, as if that user had made them.
inline void give_away(const fs::path& path, uid_t uid = 4242) {
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& e : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
        }
    }
}

} // namespace varnok::update
