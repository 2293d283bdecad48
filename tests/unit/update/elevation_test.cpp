// An update where the user may not write: the administrator's password through pkexec.

#include "install_fixture.h"

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;

struct Elevation {
    enum class Setup {
        Plain,
        HelperMissing,
        // A bundle the user owns in a folder the user may not write: the user could swap the helper.
        UserOwnedBundle,
        // The stand-in pkexec is only on PATH, and the program keeps its own elevation command.
        PkexecOnlyOnPath,
    };
    const char* name;
    const char* pkexec; // the stand-in pkexec script's body
    const char* error;  // a prefix of the answer; "@" is replaced by the bundle folder
    Setup setup = Setup::Plain;
};

// The user may not write next to the bundle (see the probe program for how that is made); the bundle lies
// in a folder only root may change, with its own helper. A stand-in pkexec answers as the real one does
// in each case.
class UnwritableFolder : public InstallTest, public testing::WithParamInterface<Elevation> {
  protected:
    UnwritableFolder() : InstallTest(test::root_owned_parent()) {}
    void SetUp() override {
        InstallTest::SetUp();
        if (GetParam().setup != Elevation::Setup::HelperMissing) {
            fs::remove_all(m_bundle);
            m_bundle = test::make_bundle(m_folder.path(), "old program", VARNOK_UPDATE_HELPER);
        }
        if (GetParam().setup == Elevation::Setup::UserOwnedBundle)
            give_away(m_bundle);
        m_before = test::snapshot(m_bundle, true);
    }
};

TEST_P(UnwritableFolder, AsksForAdministratorRights) {
    std::string archive = test::make_bundle_archive("x");
    std::string signature = s_key->sign(archive, "version:0.2.0");
    m_server.serve("/latest.json", 200,
                   R"({"version": "0.2.0", "url": ")" + m_server.url("/app.tar.gz") + R"(", "signature": ")" +
                       signature + R"("})");
    m_server.serve("/app.tar.gz", 200, archive);
    test::TempFolder stand_in;
    fs::path ran = stand_in.path() / "ran";
    test::write_file(stand_in.path() / "pkexec",
                     "#!/bin/sh\n: > '" + ran.string() + "'\n" + GetParam().pkexec + "\n");
    fs::permissions(stand_in.path() / "pkexec", fs::perms(0755));
    bool on_path_only = GetParam().setup == Elevation::Setup::PkexecOnlyOnPath;
    fs::path helper = m_bundle / "libexec" / "varnok-update-install";
    auto probe =
        test::run_program({VARNOK_UPDATE_UNWRITABLE_PROBE, m_folder.path().string(), m_bundle.string(),
                           m_server.url("/latest.json"), s_key->pubkey_setting(), m_server.ca_file(),
                           helper.string(), stand_in.path().string(), on_path_only ? "default" : "stand-in"});
    ASSERT_EQ(probe.exit_code, 0) << probe.output;
    if (probe.output == "skip")
        GTEST_SKIP() << "no private mount namespace here";
    std::string error = GetParam().error;
    if (auto at = error.find('@'); at != std::string::npos)
        error.replace(at, 1, m_bundle.string());
    EXPECT_TRUE(probe.output.starts_with(error)) << probe.output;
    EXPECT_EQ(fs::exists(ran), GetParam().setup == Elevation::Setup::Plain)
        << "pkexec started, or did not start, against the rule";
    expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Pkexec, UnwritableFolder,
    testing::Values(
        // The authentication prompt is dismissed: pkexec then exits with 126.
        Elevation{"PromptDismissed", "exit 126", "Authentication failed or was cancelled"},
        Elevation{"NotAuthorized",
                  "echo 'Error executing command as another user: Not authorized' >&2; echo >&2; "
                  "echo 'This incident has been reported.' >&2; exit 127",
                  "Authentication failed or was cancelled"},
        Elevation{
            "NoAuthenticationAgent",
            "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
            "برنامه\u200cای برای پرسیدن گذرواژه مدیر سیستم در دسترس نیست"},
        Elevation{"HelperNotRunnable", "echo \"Cannot run program $1: Permission denied\" >&2; exit 127",
                  "ابزار نصب به\u200cروزرسانی با دسترسی مدیر اجرا نشد: Cannot run program "},
        Elevation{"HelperMissing", "exit 0",
                  "ابزار نصب به\u200cروزرسانی با دسترسی مدیر اجرا نشد: ", Elevation::Setup::HelperMissing},
        Elevation{"UserOwnedBundle", "exit 0",
                  "به\u200cروزرسانی با دسترسی مدیر سیستم انجام نمی\u200cشود، چون این پوشه یا فایل از آن مدیر "
                  "سیستم نیست یا دیگران می\u200cتوانند آن را تغییر دهند: @",
                  Elevation::Setup::UserOwnedBundle},
        // Whatever the real pkexec then answers, the one first on PATH is never asked.
        Elevation{"PkexecOnlyOnPath", "exit 0", "", Elevation::Setup::PkexecOnlyOnPath}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace varnok::update
