// What an install keeps beside the bundle (<bundle>.previous and the trial record) replaces only what is
// provably an earlier one of this user's; anything else there stops the install and stays as it was.
// The privileged helper runs the same steps as root.
#include "fixtures.h"
#include "update/install.h"
#include "update/swap.h"
#include "update/trial.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace varnok::update {
namespace {

namespace fs = std::filesystem;

class PreviousInTheWay : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.path().empty());
        m_bundle = test::make_bundle(m_folder.path(), "old program");
        m_before = test::snapshot(m_bundle);
    }

    // A bundle made elsewhere and moved to `at`.
    void bundle_at(const fs::path& at) {
        test::TempFolder made(m_folder.path());
        fs::rename(test::make_bundle(made.path(), "older program"), at);
    }

    Status<> install() {
        return install_archive_in_place(test::make_bundle_archive("new program"), m_bundle, true,
                                        {"0.2.0", "0.1.5"});
    }

    test::TempFolder m_folder;
    fs::path m_bundle;
    std::map<std::string, std::string> m_before;
};

struct InTheWay {
    const char* name;
    // Puts something at the previous bundle's or the record's place and gives that path.
    std::function<fs::path(const fs::path& bundle, const std::function<void(const fs::path&)>& bundle_at)>
        make;
    std::string_view error;
    bool needs_root = false;
};

void PrintTo(const InTheWay& c, std::ostream* out) {
    *out << c.name;
}

class Refused : public PreviousInTheWay, public testing::WithParamInterface<InTheWay> {};

TEST_P(Refused, StopsTheInstallAndRemovesNothing) {
    if (GetParam().needs_root && geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    fs::path path = GetParam().make(m_bundle, [this](const fs::path& at) { bundle_at(at); });
    // Beside it as well, so that the whole folder shows that nothing moved. The folder's own time goes:
    // the install made and removed its staging folder there.
    auto beside = [this] {
        auto entries = test::snapshot(m_folder.path());
        entries.erase(".");
        return entries;
    };
    auto folder_before = beside();
    auto done = install();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), std::string(GetParam().error) + path.string());
    EXPECT_EQ(beside(), folder_before);
    EXPECT_EQ(test::snapshot(m_bundle), m_before);
}

fs::path previous(const fs::path& bundle) {
    return trial::previous_of(bundle);
}

INSTANTIATE_TEST_SUITE_P(
    Beside, Refused,
    testing::Values(InTheWay{"AFolderOfTheUsers",
                             [](const fs::path& b, const auto&) {
                                 test::write_file(previous(b) / "letter.txt", "mine");
                                 return previous(b);
                             },
                             kNotAPreviousBundle},
                    InTheWay{"AMarkedFolderWithMoreThanABundle",
                             [](const fs::path& b, const auto& bundle_at) {
                                 bundle_at(previous(b));
                                 test::write_file(previous(b) / "Documents" / "letter.txt", "mine");
                                 return previous(b);
                             },
                             kNotAPreviousBundle},
                    InTheWay{"ALinkToABundle",
                             [](const fs::path& b, const auto& bundle_at) {
                                 bundle_at(b.parent_path() / "elsewhere");
                                 fs::create_directory_symlink(b.parent_path() / "elsewhere", previous(b));
                                 return previous(b);
                             },
                             kNotAPreviousBundle},
                    InTheWay{"ABundleOthersMayWrite",
                             [](const fs::path& b, const auto& bundle_at) {
                                 bundle_at(previous(b));
                                 fs::permissions(previous(b), fs::perms(0777));
                                 return previous(b);
                             },
                             kNotAPreviousBundle},
                    InTheWay{"ABundleOfAnotherUser",
                             [](const fs::path& b, const auto& bundle_at) {
                                 bundle_at(previous(b));
                                 EXPECT_EQ(chown(previous(b).c_str(), 65534, 65534), 0);
                                 return previous(b);
                             },
                             kNotAPreviousBundle, true},
                    InTheWay{"AFileAtTheRecord",
                             [](const fs::path& b, const auto&) {
                                 test::write_file(trial::record_of(b), "my notes\n");
                                 return trial::record_of(b);
                             },
                             kNotATrialRecord},
                    // A good previous bundle does not let a bad record go with it.
                    InTheWay{"AGoodPreviousBundleAndAFolderAtTheRecord",
                             [](const fs::path& b, const auto& bundle_at) {
                                 bundle_at(previous(b));
                                 test::write_file(trial::record_of(b) / "letter.txt", "mine");
                                 return trial::record_of(b);
                             },
                             kNotATrialRecord}),
    [](const auto& info) { return std::string(info.param.name); });

// The pair the last update left (proven, so no record names the installed bundle any more) makes way.
TEST_F(PreviousInTheWay, AnEarlierPreviousBundleAndRecordMakeWay) {
    bundle_at(previous(m_bundle));
    trial::Record stale{1, 2, "0.1.5", "0.1.0"};
    ASSERT_TRUE(trial::write_record(m_bundle, stale, m_folder.path()));
    auto done = install();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(test::snapshot(previous(m_bundle)), m_before);
    auto inspection = trial::inspect(m_bundle);
    EXPECT_EQ(inspection.state, trial::State::OnTrial);
    EXPECT_EQ(inspection.record.version, "0.2.0");
}

} // namespace
} // namespace varnok::update
