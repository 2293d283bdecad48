// The two update commands as the page reaches them: through the dispatcher on the headless shell,
// against the local HTTPS server, with archives signed by the real minisign tool.

#include "app/app.h"
#include "app/commands.h"
#include "config/config.h"
#include "fixtures.h"
#include "https_server.h"
#include "shell/headless/headless.h"
#include "update/trial.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace varnok {
namespace {

namespace fs = std::filesystem;
using shell::Json;

const std::string kPrefix = "بررسی یا نصب به\u200cروزرسانی ممکن نشد: ";

struct Outcome {
    std::vector<Json> answers; // {"id", "ok", "value"|"error"} per answered call
    std::vector<Json> progress;
    int exit_code = -1;
    bool restarted = false;
};

class UpdateCommandsTest : public testing::Test {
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
        ASSERT_TRUE(m_server.ok());
        ASSERT_TRUE(s_key->ok());
        m_bundle = test::make_bundle(m_folder.path(), "old program");
        m_before = test::snapshot(m_bundle, true);
    }

    void publish(const std::string& version, const std::string& archive, const std::string& comment = "") {
        std::string signature = s_key->sign(archive, comment.empty() ? "version:" + version : comment);
        m_server.serve("/latest.json", 200,
                       R"({"version": ")" + version +
                           R"(", "notes": "n", "platforms": {"linux-x86_64-app": {"url": ")" +
                           m_server.url("/app.tar.gz") + R"(", "signature": ")" + signature + R"("}}})");
        m_server.serve("/app.tar.gz", 200, archive, "application/gzip");
    }

    // Runs the calls one after another (each to its end) on a headless shell built with this suite's
    // updater settings; `together` sends them all before waiting.
    Outcome run(const std::vector<std::pair<std::string, Json>>& calls, bool together = false,
                std::function<void()> on_answer = {}) {
        Outcome outcome;
        std::mutex lock;
        auto backend = std::make_shared<shell::headless::HeadlessBackend>([&](const Json& line) {
            std::lock_guard guard(lock);
            if (line.contains("event") && line["event"] == "desktop-update-progress")
                outcome.progress.push_back(line["payload"]);
        });
        backend->set_bundle(m_bundle);
        auto config = config::build_config();
        config.updater.endpoints = {m_server.url("/latest.json")};
        config.updater.pubkey = s_key->pubkey_setting();
        config.updater.ca_file = m_server.ca_file();
        config.updater.stall_timeout = m_stall_timeout;
        config.updater.program = VARNOK_UPDATER_PROGRAM;
        shell::Builder builder(backend);
        builder.invoke_handler(
            [](shell::Shell& app, shell::PageCall& call) { return dispatch_command(app, call); });
        auto app = varnok::build_shell(builder, config);
        EXPECT_TRUE(app.ok());
        if (!app.ok())
            return outcome;
        backend->set_driver([&](shell::headless::HeadlessBackend& b) {
            for (size_t i = 0; i < calls.size(); ++i) {
                shell::PageCall call;
                call.command = calls[i].first;
                call.args = calls[i].second;
                call.page.url = b.core()->config().app_url;
                call.reply = shell::Reply([&, i](bool ok, const Json& value) {
                    std::lock_guard guard(lock);
                    outcome.answers.push_back(Json{{"id", i}, {"ok", ok}, {ok ? "value" : "error", value}});
                    if (on_answer)
                        on_answer();
                });
                b.core()->handle_page_call(std::move(call));
                if (!together)
                    b.run_until_idle();
            }
            b.run_until_idle();
        });
        const auto end = app->run([](shell::Shell&, const shell::RunEvent&) {});
        outcome.exit_code = end.exit_code;
        outcome.restarted = end.restart;
        return outcome;
    }

    static inline test::TempFolder* s_keys = nullptr;
    static inline test::MinisignKey* s_key = nullptr;
    test::HttpsServer m_server;
    test::TempFolder m_folder;
    fs::path m_bundle;
    std::map<std::string, std::string> m_before;
    std::chrono::seconds m_stall_timeout{30};
};

TEST_F(UpdateCommandsTest, CheckAnswersASummaryOrNull) {
    publish("v0.2.0", "archive");
    auto found = run({{"check-for-update", Json{{"ignored", 1}}}});
    ASSERT_EQ(found.answers.size(), 1u);
    EXPECT_EQ(found.answers[0].dump(),
              R"({"id":0,"ok":true,"value":{"currentVersion":"0.1.5","version":"0.2.0",)"
              R"("notes":"n","date":null,"target":"linux"}})");

    m_server.serve("/latest.json", 204, "");
    auto none = run({{"check-for-update", Json::object()}});
    ASSERT_EQ(none.answers.size(), 1u);
    EXPECT_EQ(none.answers[0].dump(), R"({"id":0,"ok":true,"value":null})");
}

// After a rollback the version that failed is not offered again, neither by the check nor to the install;
// a check that finds a newer one offers it and forgets the failed one.
TEST_F(UpdateCommandsTest, AVersionThatWasRolledBackIsNotOfferedAgain) {
    test::TempFolder data;
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string saved_value = saved ? saved : "";
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const fs::path folder = data.path() / "net.varnok.desktop";
    ASSERT_TRUE(trial::write_rolled_back(folder, {"0.2.0", "0.1.5", true}));

    publish("0.2.0", "archive");
    auto refused =
        run({{"check-for-update", Json::object()}, {"install-update", Json{{"expectedVersion", "0.2.0"}}}});
    ASSERT_EQ(refused.answers.size(), 2u);
    EXPECT_EQ(refused.answers[0].dump(), R"({"id":0,"ok":true,"value":null})");
    EXPECT_EQ(refused.answers[1],
              (Json{{"id", 1}, {"ok", false}, {"error", kPrefix + "نسخه جدیدی موجود نیست"}}));
    EXPECT_FALSE(refused.restarted);
    EXPECT_EQ(test::snapshot(m_bundle, true), m_before);
    EXPECT_TRUE(trial::read_rolled_back(folder));

    publish("0.3.0", "archive");
    auto found = run({{"check-for-update", Json::object()}});
    ASSERT_EQ(found.answers.size(), 1u);
    EXPECT_EQ(found.answers[0]["value"]["version"], "0.3.0");
    EXPECT_FALSE(trial::read_rolled_back(folder));

    if (saved)
        setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST_F(UpdateCommandsTest, CheckFailuresCarryThePrefix) {
    m_server.serve("/latest.json", 404, "");
    auto result = run({{"check-for-update", Json::object()}});
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0]["error"], kPrefix + "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdateCommandsTest, InstallReportsProgressThenRestarts) {
    std::string archive = test::make_bundle_archive("new program");
    publish("0.2.0", archive);
    auto result = run({{"install-update", Json{{"expectedVersion", "0.2.0"}}}});
    EXPECT_TRUE(result.answers.empty()) << "a successful install is never answered";
    EXPECT_TRUE(result.restarted);
    EXPECT_EQ(result.exit_code, 2147483647);
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back().dump(), R"({"downloaded":)" + std::to_string(archive.size()) +
                                                 R"(,"total":)" + std::to_string(archive.size()) + "}");
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "new program");
}

TEST_F(UpdateCommandsTest, ThreeChunksGiveThreeEvents) {
    std::string archive = test::make_bundle_archive("x");
    ASSERT_LT(archive.size(), 8292u);
    std::string body = archive + std::string(8292 - archive.size(), '\0');
    publish("0.2.0", body);
    m_server.serve_chunks("/app.tar.gz", body, {4096, 4096, 100}, true);
    auto result = run({{"install-update", Json{{"expectedVersion", "0.2.0"}}}});
    EXPECT_TRUE(result.restarted);
    ASSERT_EQ(result.progress.size(), 3u);
    EXPECT_EQ(result.progress[0].dump(), R"({"downloaded":4096,"total":8292})");
    EXPECT_EQ(result.progress[1].dump(), R"({"downloaded":8192,"total":8292})");
    EXPECT_EQ(result.progress[2].dump(), R"({"downloaded":8292,"total":8292})");
}

TEST_F(UpdateCommandsTest, WithoutContentLengthTotalIsNull) {
    std::string archive = test::make_bundle_archive("x");
    publish("0.2.0", archive, "version:0.1.9");
    m_server.serve_chunks("/app.tar.gz", archive, {archive.size() / 2, archive.size() - archive.size() / 2},
                          false);
    auto result = run({{"install-update", Json{{"expectedVersion", "0.2.0"}}}});
    ASSERT_FALSE(result.progress.empty());
    for (const auto& p : result.progress)
        EXPECT_TRUE(p["total"].is_null());
    EXPECT_EQ(result.progress.back()["downloaded"], archive.size());
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_TRUE(result.answers[0]["error"].get<std::string>().starts_with(
        kPrefix + "The update was signed for version 0.1.9"));
    EXPECT_EQ(test::snapshot(m_bundle, true), m_before);
}

struct Refusal {
    const char* name;
    const char* published; // nullptr: the endpoint answers 204
    Json args;
    const char* error; // the whole text after the prefix
    bool archive_missing = false;
};

class InstallRefusal : public UpdateCommandsTest, public testing::WithParamInterface<Refusal> {};

TEST_P(InstallRefusal, AnswersAndChangesNothing) {
    std::string archive = test::make_bundle_archive("new");
    if (GetParam().published)
        publish(GetParam().published, archive);
    else
        m_server.serve("/latest.json", 204, "");
    if (GetParam().archive_missing)
        m_server.serve("/app.tar.gz", 404, "");
    auto result = run({{"install-update", GetParam().args}});
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0]["error"], kPrefix + GetParam().error);
    EXPECT_TRUE(result.progress.empty());
    EXPECT_FALSE(result.restarted);
    EXPECT_EQ(test::snapshot(m_bundle, true), m_before);
    // Nothing downloaded before the version guard.
    if (!GetParam().archive_missing) {
        for (const auto& r : m_server.requests())
            EXPECT_NE(r.path, "/app.tar.gz");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Guards, InstallRefusal,
    testing::Values(Refusal{"NoUpdate", nullptr, Json{{"expectedVersion", "0.2.0"}}, "نسخه جدیدی موجود نیست"},
                    Refusal{"NotNewer", "0.1.5", Json{{"expectedVersion", "0.1.5"}}, "نسخه جدیدی موجود نیست"},
                    Refusal{"VPrefixedExpectation", "0.2.0", Json{{"expectedVersion", "v0.2.0"}},
                            "اطلاعات نسخه تغییر کرده است؛ دوباره بررسی کنید"},
                    Refusal{"NewerPublishedSinceTheCheck", "0.3.0", Json{{"expectedVersion", "0.2.0"}},
                            "اطلاعات نسخه تغییر کرده است؛ دوباره بررسی کنید"},
                    Refusal{"ArchiveNotFound", "0.2.0", Json{{"expectedVersion", "0.2.0"}},
                            "Download request failed with status: 404 Not Found", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCommandsTest, ArgumentErrorsMakeNoRequest) {
    auto result = run({{"install-update", Json::object()}});
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0]["error"],
              "invalid args `expectedVersion` for command `\"install-update\"`: command "
              "\"install-update\" missing required key expectedVersion");
    EXPECT_TRUE(m_server.requests().empty());
}

// The second of two overlapping installs is refused; the first goes on to its end.
TEST_F(UpdateCommandsTest, OneInstallAtATime) {
    std::string archive = test::make_bundle_archive("new program");
    publish("0.2.0", archive);
    // The archive is held back until the other call has been answered, so the two overlap.
    std::mutex m;
    std::condition_variable cv;
    bool second_answered = false;
    m_server.route("/app.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock guard(m);
        cv.wait_for(guard, std::chrono::seconds(60), [&] { return second_answered; });
        res.set_content(archive, "application/gzip");
    });
    auto args = Json{{"expectedVersion", "0.2.0"}};
    Outcome result = run({{"install-update", args}, {"install-update", args}}, true, [&] {
        std::lock_guard guard(m);
        second_answered = true;
        cv.notify_all();
    });
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(result.answers[0]["error"], kPrefix + "به\u200cروزرسانی دیگری در حال نصب است");
    EXPECT_TRUE(result.restarted);
}

// A server that stalls, on the manifest or on the archive, fails the install at the stall limit; the
// install slot is free again, so the next install goes through.
TEST_F(UpdateCommandsTest, AStalledServerFailsAndFreesTheInstallSlot) {
    m_stall_timeout = std::chrono::seconds(1);
    std::string archive = test::make_bundle_archive("new program");
    auto args = Json{{"expectedVersion", "0.2.0"}};
    std::string stalled = "سرور به\u200cروزرسانی 1 ثانیه هیچ داده\u200cای نفرستاد: ";

    m_server.serve_stalled("/latest.json");
    auto manifest = run({{"install-update", args}});
    ASSERT_EQ(manifest.answers.size(), 1u);
    EXPECT_EQ(manifest.answers[0]["error"], kPrefix + stalled + m_server.url("/latest.json"));

    publish("0.2.0", archive);
    m_server.serve_stalled("/app.tar.gz");
    auto download = run({{"install-update", args}});
    ASSERT_EQ(download.answers.size(), 1u);
    EXPECT_EQ(download.answers[0]["error"], kPrefix + stalled + m_server.url("/app.tar.gz"));
    EXPECT_EQ(test::snapshot(m_bundle, true), m_before);

    publish("0.2.0", archive);
    auto installed = run({{"install-update", args}});
    EXPECT_TRUE(installed.answers.empty()) << Json(installed.answers).dump();
    EXPECT_TRUE(installed.restarted);
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop"), "new program");
}

// An update replaces the whole folder it runs from: a folder that is not provably a bundle of ours is
// refused, and nothing changes.
TEST_F(UpdateCommandsTest, AFolderThatIsNotOurBundleIsNeverReplaced) {
    std::string archive = test::make_bundle_archive("new program");
    publish("0.2.0", archive);
    fs::remove(m_bundle / "share" / "varnok-desktop" / "bundle");
    m_before = test::snapshot(m_bundle, true);
    auto result = run({{"install-update", Json{{"expectedVersion", "0.2.0"}}}});
    ASSERT_EQ(result.answers.size(), 1u);
    EXPECT_EQ(
        result.answers[0]["error"],
        kPrefix +
            "پوشه برنامه یک بسته نصب شناخته\u200cشده نیست و به\u200cروزرسانی آن را جایگزین نمی\u200cکند: " +
            m_bundle.string());
    EXPECT_FALSE(result.restarted);
    EXPECT_EQ(test::snapshot(m_bundle, true), m_before);
}

// A copy that a system package installed is updated by the package manager alone: installing is
// refused before any download and the copy stays as it was, while the check still tells what is new.
TEST_F(UpdateCommandsTest, APackageManagedCopyNeverReplacesItself) {
    publish("0.2.0", test::make_bundle_archive("new program"));
    test::write_file(m_bundle / "share" / "varnok-desktop" / "package-managed", "");
    m_before = test::snapshot(m_bundle, true);
    auto result =
        run({{"install-update", Json{{"expectedVersion", "0.2.0"}}}, {"check-for-update", Json::object()}});
    ASSERT_EQ(result.answers.size(), 2u);
    EXPECT_EQ(result.answers[0].dump(),
              Json({{"id", 0},
                    {"ok", false},
                    {"error",
                     kPrefix + "این نسخه با مدیر بسته\u200cهای سیستم نصب شده است و به\u200cروزرسانی آن هم با "
                               "همان مدیر بسته\u200cها انجام می\u200cشود"}})
                  .dump());
    EXPECT_EQ(result.answers[1]["value"]["version"], "0.2.0");
    EXPECT_FALSE(result.restarted);
    EXPECT_TRUE(result.progress.empty());
    EXPECT_EQ(test::snapshot(m_bundle, true), m_before);
    for (const auto& r : m_server.requests())
        EXPECT_NE(r.path, "/app.tar.gz");
}

} // namespace
} // namespace varnok
