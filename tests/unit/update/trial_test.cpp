// The trial of a freshly installed version: the record an install leaves, what a stopped install or
// rollback leaves and the next start removes, the proof, and the launcher that runs a version on trial
// and puts the previous one back after its second abnormal end (with a test build's times: a start may
// take 3 s to load its page, an end asked for 1 s, and a run proves the version after 4 s).

#include "fixtures.h"
#include "private_tmp.h"
#include "launcher/trial.h"
#include "update/root_owned.h"
#include "update/trial.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

namespace varnok::trial {
namespace {

namespace fs = std::filesystem;

// A folder under the build tree (or under `parent`).
class BuildFolder : public test::TempFolder {
  public:
    explicit BuildFolder(const fs::path& parent = VARNOK_TRIAL_TEST_DIR) : TempFolder(parent, "trial") {}
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

Record record_naming(const fs::path& bundle) {
    struct stat st {};
    stat(bundle.c_str(), &st);
    return Record{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), "0.2.0",
                  "0.1.5"};
}

// A bundle whose GUI is the shell script `gui`, with the real launcher and, optionally, the real helper.
fs::path make_bundle(const fs::path& at, const std::string& gui, bool with_helper = false) {
    fs::create_directories(at / "bin");
    fs::create_directories(at / "share" / "varnok-desktop");
    fs::copy_file(VARNOK_TRIAL_TEST_LAUNCHER, at / "bin" / "varnok-desktop");
    test::write_file(at / "bin" / "varnok-desktop-gui", "#!/bin/sh\n" + gui + "\n");
    fs::permissions(at / "bin" / "varnok-desktop-gui", fs::perms(0755));
    test::write_file(at / "share" / "varnok-desktop" / "bundle", "varnok-desktop bundle 1\n");
    if (with_helper) {
        fs::create_directories(at / "libexec");
        fs::copy_file(VARNOK_TRIAL_TEST_HELPER, at / "libexec" / "varnok-update-install");
    }
    fs::permissions(at, fs::perms(0755));
    return at;
}

TEST(TrialRecord, ReadsExactlyWhatIsWritten) {
    Record record{2049, 131077, "0.2.0-rc.1+build.5", "0.1.5"};
    EXPECT_EQ(decode_record(encode_record(record)), record);
    const std::string good = "varnok-desktop trial 1\nbundle 1 2\nversion 0.2.0\nprevious 0.1.5\n";
    ASSERT_TRUE(decode_record(good));
    for (const char* bad : {
             "varnok-desktop trial 2\nbundle 1 2\nversion 0.2.0\nprevious 0.1.5\n",
             "varnok-desktop trial 1\nbundle 1 2\nversion 0.2.0\nprevious 0.1.5", // cut short
             "varnok-desktop trial 1\nbundle 1\nversion 0.2.0\nprevious 0.1.5\n", // no inode
             "varnok-desktop trial 1\nbundle -1 2\nversion 0.2.0\nprevious 0.1.5\n",
             "varnok-desktop trial 1\nbundle 1 2\nversion 0.2.0\"\nprevious 0.1.5\n", // not a version
             "varnok-desktop trial 1\nbundle 1 2\nversion \nprevious 0.1.5\n",
             "varnok-desktop trial 1\nbundle 1 2\nversion 0.2.0\nprevious 0.1.5\nextra\n",
             "varnok-desktop trial 1\nprevious 0.1.5\nbundle 1 2\nversion 0.2.0\n",
         }) {
        EXPECT_FALSE(decode_record(bad)) << bad;
    }
}

// Public: the table of stopped states below makes its cases through it.
class TrialFolder : public testing::Test {
  public:
    void SetUp() override {
        ASSERT_FALSE(m_folder.path().empty());
        m_bundle = make_bundle(m_folder.path() / "varnok-desktop", "exit 0");
    }
    // The state an install leaves once the exchange is done: the new bundle, the previous one beside it.
    void put_on_trial() {
        make_bundle(previous_of(m_bundle), "exit 0");
        ASSERT_TRUE(write_record(m_bundle, record_naming(m_bundle), m_folder.path()));
    }

    BuildFolder m_folder;
    fs::path m_bundle;
};

TEST_F(TrialFolder, OnlyTheBundleOwnersRecordAndPreviousBundleCount) {
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    put_on_trial();
    EXPECT_EQ(inspect(m_bundle).state, State::OnTrial);

    // A record of another user, or one another user may write, starts nothing and removes nothing.
    for (auto change : {+[](const fs::path& p) { return chown(p.c_str(), 65534, 65534) == 0; },
                        +[](const fs::path& p) { return chmod(p.c_str(), 0646) == 0; }}) {
        ASSERT_TRUE(change(record_of(m_bundle)));
        EXPECT_EQ(inspect(m_bundle).state, State::None);
        remove_leftovers(m_bundle);
        EXPECT_TRUE(fs::exists(previous_of(m_bundle)));
        EXPECT_TRUE(fs::exists(record_of(m_bundle)));
        ASSERT_EQ(chown(record_of(m_bundle).c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(record_of(m_bundle).c_str(), 0644), 0);
    }
    // A previous bundle of another user, or a link in its place, is no way back.
    ASSERT_EQ(chown(previous_of(m_bundle).c_str(), 65534, 65534), 0);
    EXPECT_EQ(inspect(m_bundle).state, State::Stale);
    ASSERT_EQ(chown(previous_of(m_bundle).c_str(), 0, 0), 0);
    fs::rename(previous_of(m_bundle), m_folder.path() / "elsewhere");
    fs::create_directory_symlink(m_folder.path() / "elsewhere", previous_of(m_bundle));
    EXPECT_EQ(inspect(m_bundle).state, State::Stale);
    EXPECT_FALSE(swap_back(m_bundle, record_naming(m_bundle)));
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop-gui"), "#!/bin/sh\nexit 0\n");
}

// Each state an install or a rollback can be stopped in, and what the next start leaves.
TEST_F(TrialFolder, TheNextStartRemovesWhatAStoppedInstallLeft) {
    struct Case {
        const char* name;
        std::function<void(TrialFolder&)> make;
        std::set<std::string> left;
    };
    const std::string name = "varnok-desktop", previous = "varnok-desktop.previous",
                      record = ".varnok-desktop.trial";
    std::vector<Case> cases = {
        {"a staging folder half unpacked",
         [](TrialFolder& t) {
             fs::create_directories(t.m_folder.path() / ".varnok-desktop-update-a1b2c3" / "unpacked" / "x");
         },
         {name}},
        {"the record written, the new bundle not yet moved",
         [](TrialFolder& t) {
             (void)write_record(t.m_bundle, Record{1, 2, "0.2.0", "0.1.5"}, t.m_folder.path());
         },
         {name}},
        {"the new bundle moved beside, not yet exchanged",
         [](TrialFolder& t) {
             auto staged = make_bundle(previous_of(t.m_bundle), "exit 3");
             (void)write_record(t.m_bundle, record_naming(staged), t.m_folder.path());
         },
         {name}},
        {"a rollback exchanged, the failed bundle and record not yet removed",
         [](TrialFolder& t) {
             auto failed = make_bundle(previous_of(t.m_bundle), "exit 3");
             (void)write_record(t.m_bundle, record_naming(failed), t.m_folder.path());
         },
         {name}},
        {"on trial: nothing to remove", [](TrialFolder& t) { t.put_on_trial(); }, {name, previous, record}},
    };
    // Another user's folder can only be made as root.
    if (geteuid() == 0)
        cases.push_back({"another user's staging folder stays",
                         [](TrialFolder& t) {
                             auto other = t.m_folder.path() / ".varnok-desktop-update-zzzzzz";
                             fs::create_directories(other);
                             (void)chown(other.c_str(), 65534, 65534);
                         },
                         {name, ".varnok-desktop-update-zzzzzz"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = test::snapshot(m_bundle, true);
        c.make(*this);
        remove_leftovers(m_bundle);
        EXPECT_EQ(names_in(m_folder.path()), c.left);
        EXPECT_EQ(test::snapshot(m_bundle, true), before);
        for (const auto& entry : fs::directory_iterator(m_folder.path()))
            if (entry.path() != m_bundle)
                fs::remove_all(entry.path());
    }
}

TEST_F(TrialFolder, TheProofRemovesThePreviousBundle) {
    BuildFolder data;
    put_on_trial();
    ASSERT_TRUE(write_runs(data.path(), {1, 2, "0.2.0", 1, false}));
    prove(m_bundle, data.path());
    EXPECT_EQ(names_in(m_folder.path()), std::set<std::string>{"varnok-desktop"});
    EXPECT_FALSE(read_runs(data.path()));
}

// One run with a page is not proof: the second is, and only then the previous bundle goes.
TEST_F(TrialFolder, TwoRunsWithAPageProveTheVersion) {
    BuildFolder data;
    put_on_trial();
    page_loaded(m_bundle, data.path());
    auto runs = read_runs(data.path());
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->pages, 1);
    EXPECT_EQ(runs->failures, 0);
    EXPECT_EQ(inspect(m_bundle).state, State::OnTrial);
    // The launcher's count survives the program's write.
    runs->failures = 1;
    ASSERT_TRUE(write_runs(data.path(), *runs));
    EXPECT_EQ(read_runs(data.path())->failures, 1);

    page_loaded(m_bundle, data.path());
    EXPECT_EQ(names_in(m_folder.path()), std::set<std::string>{"varnok-desktop"});
    EXPECT_FALSE(read_runs(data.path()));
}

TEST_F(TrialFolder, SwapBackPutsThePreviousBundleInPlace) {
    put_on_trial();
    test::write_file(previous_of(m_bundle) / "bin" / "varnok-desktop-gui", "old");
    auto record = record_naming(m_bundle);
    EXPECT_FALSE(swap_back(m_bundle, Record{record.device, record.inode + 1, "0.2.0", "0.1.5"}));
    ASSERT_TRUE(swap_back(m_bundle, record));
    EXPECT_EQ(test::read_file(m_bundle / "bin" / "varnok-desktop-gui"), "old");
    EXPECT_EQ(names_in(m_folder.path()), std::set<std::string>{"varnok-desktop"});
}

// The launcher itself, in a private /tmp (its single-instance socket lives there) and with its own data
// folder. Each GUI is a script that appends to a log, so the test sees which version ran and how often.
class Launcher : public testing::Test {
  protected:
    explicit Launcher(const fs::path& parent = VARNOK_TRIAL_TEST_DIR) : m_folder(parent) {}
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a private /tmp needs root";
        ASSERT_FALSE(m_folder.path().empty());
        m_apps = m_folder.path() / "apps";
        m_log = m_folder.path() / "log";
        m_data = m_folder.path() / "data";
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    // The old bundle kept beside the new one, as an install leaves them.
    void install(const std::string& new_gui, const std::string& old_gui = "echo old >> \"$LOG\"",
                 bool with_helper = false) {
        make_bundle(m_apps / "varnok-desktop", new_gui);
        make_bundle(m_apps / "varnok-desktop.previous", old_gui, with_helper);
        ASSERT_TRUE(write_record(bundle(), record_naming(bundle()), m_apps));
    }
    fs::path bundle() const { return m_apps / "varnok-desktop"; }

    // `script` runs in a private /tmp with $LAUNCHER and $LOG set, and $PAGE, which a GUI runs with its
    // bundle ("${0%/bin/*}") to count a page as the program does.
    test::ProgramRun run(const std::string& script = "exec \"$LAUNCHER\"", const std::string& mounts = "") {
        const std::string setup = "set -e; " + mounts + "LAUNCHER='" +
                                  (bundle() / "bin" / "varnok-desktop").string() + "'; LOG='" + m_log.string() +
                                  "'; PAGE='" VARNOK_TRIAL_TEST_PAGE_PROBE "'; export LOG PAGE; set +e; " + script;
        return test::run_program(
            {test::private_tmp_tool().string(), "--keep", m_folder.path().string(), "--", "sh", "-c", setup});
    }
    std::string log() const { return fs::exists(m_log) ? test::read_file(m_log) : ""; }

    BuildFolder m_folder;
    fs::path m_apps, m_log, m_data;
};

TEST_F(Launcher, TwoAbnormalEndsPutThePreviousVersionBack) {
    // Killed the first time, a non-zero exit the second.
    install("echo new >> \"$LOG\"; if [ -e \"$LOG.once\" ]; then exit 3; fi; : > \"$LOG.once\"; kill -9 $$");
    auto ran = run();
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(log(), "new\nnew\nold\n");
    EXPECT_NE(
        ran.output.find("version 0.2.0 ended abnormally before its window loaded a page (signal Killed)"),
        std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("(exit code 3)"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("putting version 0.1.5 back"), std::string::npos) << ran.output;
    EXPECT_EQ(test::read_file(bundle() / "bin" / "varnok-desktop-gui"), "#!/bin/sh\necho old >> \"$LOG\"\n");
    EXPECT_EQ(names_in(m_apps), std::set<std::string>{"varnok-desktop"});
    auto rolled_back = read_rolled_back(m_data / "net.varnok.desktop");
    ASSERT_TRUE(rolled_back);
    EXPECT_EQ(rolled_back->failed, "0.2.0");
    EXPECT_EQ(rolled_back->running, "0.1.5");
    EXPECT_FALSE(rolled_back->announced);
    EXPECT_FALSE(read_runs(m_data / "net.varnok.desktop"));

    // The restored version starts as any other.
    ran = run();
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(log(), "new\nnew\nold\nold\n");
}

TEST_F(Launcher, AnEndAfterTheProofOrACleanExitIsNoFailure) {
    // Proven (the program removes the previous bundle, the record and its runs), then it ends with 5:
    // passed on.
    install("echo new >> \"$LOG\"; rm -rf \"${0%/bin/*}.previous\" "
            "\"${0%/varnok-desktop/bin/*}/.varnok-desktop.trial\" "
            "\"$XDG_DATA_HOME/net.varnok.desktop/update-trial\"; "
            "exit 5");
    auto ran = run();
    EXPECT_EQ(ran.exit_code, 5) << ran.output;
    EXPECT_EQ(log(), "new\n");
    EXPECT_EQ(names_in(m_apps), std::set<std::string>{"varnok-desktop"});

    // A clean exit before the proof counts nothing, three times over.
    fs::remove_all(m_apps);
    fs::remove(m_log);
    install("echo new >> \"$LOG\"");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run().exit_code, 0);
    EXPECT_EQ(log(), "new\nnew\nnew\n");
    EXPECT_EQ(inspect(bundle()).state, State::OnTrial);
    auto runs = read_runs(m_data / "net.varnok.desktop");
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->failures, 0);
}

TEST_F(Launcher, ASecondLaunchHandsOverToTheVersionOnTrial) {
    install("echo new \"$@\" >> \"$LOG\"; : > \"$LOG.ready\"; "
            "while [ ! -e \"$LOG.stop\" ]; do sleep 0.05; done");
    auto ran =
        run("\"$LAUNCHER\" & first=$!; while [ ! -e \"$LOG.ready\" ]; do sleep 0.05; done; "
            "\"$LAUNCHER\" second; echo \"second: $?\"; : > \"$LOG.stop\"; wait $first; echo \"first: $?\"");
    EXPECT_NE(ran.output.find("second: 0"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("first: 0"), std::string::npos) << ran.output;
    EXPECT_EQ(log(), "new\n");
    // The version on trial may show no window yet: the second launch says what comes.
    EXPECT_NE(ran.output.find("varnok-desktop: handed over to the running version 0.2.0, which an update has "
                              "just installed and which is still on trial. If its window does not appear "
                              "within 3 seconds it is ended and started again, and after a second failed "
                              "start version 0.1.5 is put back."),
              std::string::npos)
        << ran.output;
}

// A start that loads no page within the time limit hangs: it is ended (TERM, and KILL where TERM is
// ignored) and counts, so two such starts bring the previous version back.
TEST_F(Launcher, AStartThatLoadsNoPageInTimeIsEndedAndCounts) {
    install("echo new >> \"$LOG\"; if [ -e \"$LOG.once\" ]; then trap '' TERM; fi; : > \"$LOG.once\"; "
            "exec sleep 60");
    auto ran = run();
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(log(), "new\nnew\nold\n");
    EXPECT_NE(ran.output.find("varnok-desktop: version 0.2.0 loaded no page within 3 s; ending it"),
              std::string::npos)
        << ran.output;
    EXPECT_NE(
        ran.output.find("version 0.2.0 ended abnormally before its window loaded a page (no page within "
                        "3 s)"),
        std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("putting version 0.1.5 back"), std::string::npos) << ran.output;
    EXPECT_EQ(names_in(m_apps), std::set<std::string>{"varnok-desktop"});
}

// A TERM to the launcher before the proof is the user's or the session's: that start is not counted and
// the count before it stays. A version that then does not end within the grace hung, and counts.
TEST_F(Launcher, AnEndAskedFromOutsideKeepsTheCountUnlessTheVersionHangs) {
    install("n=$(cat \"$LOG.n\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$LOG.n\"; "
            "echo new >> \"$LOG\"; case $n in 1) exit 3 ;; 3) trap '' TERM ;; esac; : > \"$LOG.ready\"; "
            "exec sleep 60");
    const std::string term_when_ready = "\"$LAUNCHER\" & l=$!; while [ ! -e \"$LOG.ready\" ]; do sleep 0.05; "
                                        "done; rm \"$LOG.ready\"; kill -TERM $l; wait $l; echo \"ended: $?\"";
    const auto data = m_data / "net.varnok.desktop";
    auto ran = run(term_when_ready);
    EXPECT_NE(ran.output.find("ended: 143"), std::string::npos) << ran.output;
    ASSERT_TRUE(read_runs(data));
    EXPECT_EQ(read_runs(data)->failures, 1);

    ran = run(term_when_ready);
    EXPECT_NE(ran.output.find("(it did not end when asked; killed)"), std::string::npos) << ran.output;
    ASSERT_TRUE(read_runs(data));
    EXPECT_EQ(read_runs(data)->failures, 2);

    ran = run();
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(log(), "new\nnew\nnew\nold\n");
}

// The version is proven only in real use: a page in two separate runs. A version that crashes at every
// start after its first is rolled back; one that crashes once is kept.
TEST_F(Launcher, APageInOneRunIsNoProof) {
    struct Case {
        const char* name;
        std::string gui;
        const char* log;
        std::set<std::string> left;
    };
    const std::string count =
        "n=$(cat \"$LOG.n\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$LOG.n\"; "
        "echo new >> \"$LOG\"; ";
    const std::string page = "\"$PAGE\" \"${0%/bin/*}\"; exit 0";
    const std::vector<Case> cases = {
        {"crashes at every later start",
         count + "if [ $n -gt 1 ]; then kill -SEGV $$; fi; " + page,
         "new\nnew\nnew\nold\n",
         {"varnok-desktop"}},
        {"crashes once",
         count + "if [ $n -eq 2 ]; then kill -SEGV $$; fi; " + page,
         "new\nnew\nnew\n",
         {"varnok-desktop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.gui);
        EXPECT_EQ(run().exit_code, 0);
        EXPECT_EQ(log(), "new\n");
        EXPECT_EQ(inspect(bundle()).state, State::OnTrial) << "one run with a page proved the version";
        auto ran = run();
        EXPECT_EQ(ran.exit_code, 0) << ran.output;
        EXPECT_EQ(log(), c.log);
        EXPECT_EQ(names_in(m_apps), c.left);
        EXPECT_NE(
            ran.output.find("ended abnormally before its window loaded a page (signal Segmentation fault)"),
            std::string::npos)
            << ran.output;
        fs::remove_all(m_apps);
        fs::remove_all(m_data);
        for (const char* suffix : {"", ".n"})
            fs::remove(m_log.string() + suffix);
    }
    // Rolled back in the first case: the restored version's start tells nothing more.
}

// A run that stays up a while after its page proves the version by itself; its end is then passed on.
TEST_F(Launcher, ARunThatStaysUpProvesTheVersion) {
    install("\"$PAGE\" \"${0%/bin/*}\"; i=0; while [ -e \"${0%/bin/*}.previous\" ] && [ $i -lt 400 ]; do "
            "sleep 0.05; i=$((i + 1)); done; if [ $i -lt 400 ]; then exit 5; fi; exit 6");
    auto ran = run();
    EXPECT_EQ(ran.exit_code, 5) << ran.output;
    EXPECT_EQ(names_in(m_apps), std::set<std::string>{"varnok-desktop"});
}

// A process that an update's restart turned into the launcher still has the previous program's children:
// they are reaped as they end, not left as zombies of the new program. The GUI waits in perl, which reaps
// nothing by itself (a shell would reap them along).
TEST_F(Launcher, InheritedChildrenAreReaped) {
    make_bundle(bundle(),
                "exec perl -e 'open(my $f, \"<\", \"$ENV{LOG}.child\"); my $c = <$f>; chomp $c; "
                "for (1 .. 200) { last unless -e \"/proc/$c\"; select(undef, undef, undef, 0.05); } "
                "open(my $l, \">>\", $ENV{LOG}); print $l (-e \"/proc/$c\" ? \"kept\\n\" : "
                "\"reaped\\n\");'");
    auto ran = run("sleep 0.2 & echo $! > \"$LOG.child\"; exec \"$LAUNCHER\"");
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    EXPECT_EQ(log(), "reaped\n");
}

// Where this user may not change the bundle's folder, the rollback needs the administrator. Without the
// prompt (no pkexec here, or a refusal) the previous bundle stays and the failing version does not start.
TEST_F(Launcher, WithoutTheAdministratorThePreviousBundleStaysAndNothingStarts) {
    install("echo new >> \"$LOG\"; exit 1", "echo old >> \"$LOG\"", /*with_helper=*/true);
    const std::string read_only = "mount --bind '" + m_apps.string() + "' '" + m_apps.string() +
                                  "'; mount -o remount,bind,ro '" + m_apps.string() + "'; ";
    for (int start = 0; start < 2; ++start) {
        auto ran = run("exec \"$LAUNCHER\"", read_only);
        EXPECT_EQ(ran.exit_code, 1) << ran.output;
        EXPECT_NE(ran.output.find("version 0.1.5 could not be put back: "), std::string::npos) << ran.output;
        EXPECT_NE(ran.output.find("version 0.2.0 is not started again"), std::string::npos) << ran.output;
    }
    EXPECT_EQ(log(), "new\nnew\n");
    EXPECT_EQ(inspect(bundle()).state, State::OnTrial);
}

// The administrator's rollback needs every folder above the helper to be root's and writable by nobody
// else: the build tree need not be (a clone under /tmp is not), so the bundles lie in such a folder.
class LauncherAsAdministrator : public Launcher {
  protected:
    LauncherAsAdministrator() : Launcher(test::root_owned_parent()) {}
    void SetUp() override {
        if (test::root_owned_parent().empty())
            GTEST_SKIP() << "needs a root-owned folder to work in";
        Launcher::SetUp();
    }
};

TEST_F(LauncherAsAdministrator, TheAdministratorsRollbackGoesThroughThePreviousBundlesHelper) {
    install("exit 1", "exit 0", /*with_helper=*/true);
    const fs::path stand_in = m_folder.path() / "pkexec";
    auto elevate_with = [&](const std::string& body) {
        test::write_file(stand_in, "#!/bin/sh\n" + body + "\n");
        fs::permissions(stand_in, fs::perms(0755));
        return launcher::elevated_rollback(bundle(), {stand_in.string()});
    };
    auto refused = elevate_with("exit 126");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("was cancelled or refused"), std::string::npos) << refused.error();
    auto no_agent =
        elevate_with("echo 'Error executing command as another user: No authentication agent found.' >&2; "
                     "exit 127");
    ASSERT_FALSE(no_agent);
    EXPECT_EQ(no_agent.error(), "no program is there to ask for the administrator's password");
    EXPECT_EQ(inspect(bundle()).state, State::OnTrial);

    // A helper in a folder others may write is never run with the administrator's rights.
    fs::permissions(previous_of(bundle()) / "libexec", fs::perms(0777));
    auto unsafe = elevate_with("echo ran > '" + (m_folder.path() / "ran").string() + "'");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(),
              std::string(update::kHelperNotRootOwned) + (previous_of(bundle()) / "libexec").string());
    EXPECT_FALSE(fs::exists(m_folder.path() / "ran"));
    fs::permissions(previous_of(bundle()) / "libexec", fs::perms(0755));

    // Run as root, the helper checks both bundles and the record, then swaps.
    auto done = elevate_with("exec \"$@\"");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::read_file(bundle() / "bin" / "varnok-desktop-gui"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(names_in(m_apps), std::set<std::string>{"varnok-desktop"});
}

} // namespace
} // namespace varnok::trial
