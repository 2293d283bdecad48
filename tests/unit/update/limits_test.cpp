// What a server can make the updater hold and wait for, against the real HTTPS server: the manifest's and
// the archive's caps, the check's deadline and a download's average rate; and the signed version an
// install requires.
#include "fixtures.h"
#include "https_server.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How much a stream handed to the socket, and whether its response is done with (all sent, or the client
// gone). A client that leaves before its request reached the server never starts one.
struct Stream {
    std::atomic<std::uint64_t> written{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;

    void end() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }
    bool wait_ended(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [this] { return ended; });
    }
};

struct StreamSpec {
    std::string body;          // sent first
    std::uint64_t total = 0;   // padded with spaces up to this many bytes
    std::size_t piece = 65536; // bytes per write
    std::chrono::milliseconds interval{0};
    std::optional<std::uint64_t> announced; // Content-Length; none: chunked
};

// Serves the stream piece by piece; a client that goes ends it at the next write (or before the first). With
// a length announced above what is sent, the connection is dropped short of it.
std::shared_ptr<Stream> serve_stream(test::HttpsServer& server, const std::string& path, StreamSpec spec) {
    auto stream = std::make_shared<Stream>();
    auto shared = std::make_shared<StreamSpec>(std::move(spec));
    auto pump = [stream, shared](httplib::DataSink& sink) {
        const StreamSpec& s = *shared;
        std::string piece;
        bool complete = true;
        for (std::uint64_t at = 0; at < s.total;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.piece, s.total - at));
            piece.assign(n, ' ');
            if (at < s.body.size())
                s.body.copy(piece.data(), std::min<std::size_t>(n, s.body.size() - at), at);
            if (!sink.is_writable() || !sink.write(piece.data(), n)) {
                complete = false;
                break;
            }
            at += n;
            stream->written += n;
            if (s.interval.count() > 0)
                std::this_thread::sleep_for(s.interval);
        }
        return complete;
    };
    server.route(path, [stream, shared, pump](const httplib::Request&, httplib::Response& res) {
        // Called once the response is done with, also when the client went before anything was sent.
        auto ended = [stream](bool) { stream->end(); };
        if (shared->announced) {
            res.set_content_provider(
                static_cast<std::size_t>(*shared->announced), "application/octet-stream",
                [pump, shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return offset == 0 && pump(sink) && shared->total == *shared->announced;
                },
                ended);
        } else {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [pump](std::size_t, httplib::DataSink& sink) {
                    bool ok = pump(sink);
                    if (ok)
                        sink.done();
                    return ok;
                },
                ended);
        }
    });
    return stream;
}

const std::string kRelease =
    R"({"version": "0.2.0", "url": "https://localhost/app.tar.gz", "signature": "c2ln"})";

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
// Far above what the socket buffers between the two ends hold: a transfer stopped at a cap sent less.
constexpr std::uint64_t kStoppedEarly = 16 * kMiB;

class LimitsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_keys = new test::TempFolder();
        s_key = new test::MinisignKey(s_keys->path() / "release");
    }
    static void TearDownTestSuite() {
        delete s_key;
        delete s_keys;
    }

    void SetUp() override {
        ASSERT_TRUE(m_server.ok()) << "the local HTTPS server did not start";
        ASSERT_TRUE(s_key->ok()) << "minisign could not make keys";
        m_bundle = test::make_bundle(m_folder.path(), "old program");
        m_before = test::snapshot(m_bundle);
    }

    Updater updater(std::vector<std::string> paths = {"/latest.json"}) {
        UpdaterSettings settings;
        for (const auto& p : paths)
            settings.endpoints.push_back(m_server.url(p));
        settings.pubkey = s_key->pubkey_setting();
        settings.ca_file = m_server.ca_file();
        settings.limits = m_limits;
        return std::move(*Updater::create(settings, *Version::parse("0.1.5")));
    }

    // Downloads /app.tar.gz as the published 0.2.0 with this signature and installs it over the bundle.
    Status<> download(const std::string& signature = "c2ln") {
        FoundUpdate update{*Version::parse("0.1.5"),
                           *Version::parse("0.2.0"),
                           {},
                           {},
                           "linux",
                           m_server.url("/app.tar.gz"),
                           signature};
        return updater().download_and_install(
            update, [this](std::size_t length, std::optional<std::uint64_t>) { m_received += length; }, {},
            Result<fs::path>(m_bundle));
    }

    void expect_untouched() {
        EXPECT_EQ(test::snapshot(m_bundle), m_before);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_folder.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }

    static inline test::TempFolder* s_keys = nullptr;
    static inline test::MinisignKey* s_key = nullptr;

    test::HttpsServer m_server;
    test::TempFolder m_folder;
    fs::path m_bundle;
    std::map<std::string, std::string> m_before;
    UpdateLimits m_limits;
    std::uint64_t m_received = 0;
};

struct ManifestCase {
    const char* name;
    std::uint64_t size;
    bool announced;
    bool accepted;
};

void PrintTo(const ManifestCase& c, std::ostream* out) {
    *out << c.name;
}

class ManifestCap : public LimitsTest, public testing::WithParamInterface<ManifestCase> {};

TEST_P(ManifestCap, ReadsAManifestUpToOneMebibyte) {
    const auto& c = GetParam();
    serve_stream(m_server, "/latest.json",
                 {kRelease, c.size, 65536, 0ms, c.announced ? std::optional(c.size) : std::nullopt});
    auto result = updater().check();
    if (c.accepted) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_TRUE(result->has_value());
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), kNoValidRelease);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ManifestCap,
                         testing::Values(ManifestCase{"AtTheCap", kMaxManifestBytes, false, true},
                                         ManifestCase{"AboveAnnounced", kMaxManifestBytes + 1, true, false},
                                         ManifestCase{"AboveChunked", kMaxManifestBytes + 1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LimitsTest, AnEndlessManifestIsCutOffAtTheCap) {
    auto stream = serve_stream(m_server, "/latest.json", {kRelease, 64 * kMiB});
    auto result = updater().check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kNoValidRelease);
    ASSERT_TRUE(stream->wait_ended(30s));
    EXPECT_LT(stream->written, kStoppedEarly);
}

TEST_F(LimitsTest, AnArchiveAnnouncedAboveTheCapIsNotRead) {
    // The product's own cap; the server would send 64 MiB of it before dropping the connection.
    auto stream = serve_stream(m_server, "/app.tar.gz", {"", 64 * kMiB, 65536, 0ms, kMaxDownloadBytes + 1});
    auto done = download();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(),
              "the update archive is larger than 1073741824 bytes: " + m_server.url("/app.tar.gz"));
    EXPECT_EQ(m_received, 0u);
    ASSERT_TRUE(stream->wait_ended(30s));
    EXPECT_LT(stream->written, kStoppedEarly);
    expect_untouched();
}

TEST_F(LimitsTest, AnUnannouncedArchiveIsCutOffAtTheCap) {
    m_limits.max_archive_bytes = kMiB;
    auto stream = serve_stream(m_server, "/app.tar.gz", {"", 64 * kMiB});
    auto done = download();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(),
              "the update archive is larger than 1048576 bytes: " + m_server.url("/app.tar.gz"));
    EXPECT_LE(m_received, kMiB);
    ASSERT_TRUE(stream->wait_ended(30s));
    EXPECT_LT(stream->written, kStoppedEarly);
    expect_untouched();
}

// Without a signed version a genuine archive could be announced, and recorded for its trial, as any version.
TEST_F(LimitsTest, AnArchiveSignedWithoutAVersionIsRefused) {
    std::string archive = test::make_bundle_archive("new program");
    m_server.serve("/app.tar.gz", 200, archive, "application/gzip");
    auto done = download(s_key->sign(archive, "timestamp:1\tfile:app.tar.gz"));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), kNoSignedVersion);
    expect_untouched();
}

// A server trickling a byte every 20 ms keeps the stall rule quiet; the deadline covers every endpoint
// together, so the second one gets none of it.
TEST_F(LimitsTest, ACheckEndsAtItsDeadline) {
    m_limits.check_deadline = 1s;
    auto first = serve_stream(m_server, "/slow.json", {kRelease, kRelease.size(), 1, 20ms});
    serve_stream(m_server, "/slow-too.json", {kRelease, kRelease.size(), 1, 20ms});
    auto result = updater({"/slow.json", "/slow-too.json"}).check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "سرور به\u200cروزرسانی در 1 ثانیه پاسخ کامل نداد: " + m_server.url("/slow-too.json"));
    ASSERT_TRUE(first->wait_ended(30s));
    EXPECT_LT(first->written, kRelease.size());
}

TEST_F(LimitsTest, ADownloadBelowTheAverageRateEnds) {
    m_limits.min_download_rate = 4096;
    m_limits.download_grace = 500ms;
    // 800 bytes a second, for five seconds.
    serve_stream(m_server, "/app.tar.gz", {"", 4000, 16, 20ms, 4000});
    auto done = download();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "سرور به\u200cروزرسانی کندتر از 4096 بایت در ثانیه داده فرستاد: " +
                                m_server.url("/app.tar.gz"));
    // On a busy machine the grace may even end before the request is sent: then nothing came.
    EXPECT_LT(m_received, 4000u);
    expect_untouched();
}

// The rate is an average since the request began: a slow but steady download, well above it, installs.
TEST_F(LimitsTest, ASteadyDownloadAboveTheRateInstalls) {
    std::string archive = test::make_bundle_archive("new program");
    std::size_t piece = archive.size() / 30 + 1;
    // A piece every 100 ms is ten pieces a second, ten times the rate asked, for about three seconds. The
    // average counts from the request on, so the grace leaves room for a set-up slowed by a busy machine.
    m_limits.min_download_rate = piece;
    m_limits.download_grace = 2s;
    serve_stream(m_server, "/app.tar.gz", {archive, archive.size(), piece, 100ms, archive.size()});
    auto done = download(s_key->sign(archive, "version:0.2.0"));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(m_received, archive.size());
}

} // namespace
} // namespace varnok::update
