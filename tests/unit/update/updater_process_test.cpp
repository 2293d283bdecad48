// The updater process as the program meets it: the request it is handed, the answers read strictly,
// and its end. Stand-in programs write exactly the output a case needs; the real updater shows that a
// crash is a failure and that it never outlives the program that started it.

#include "fixtures.h"
#include "https_server.h"
#include "update/updater_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Feeds run_updater controlled output and checks the answer, the progress calls and the failure
// text it gives back. In the table tests, a case's output goes into a small shell script,
// run_updater starts that script, and describe flattens the result so one string comparison covers
// answers and failures alike. The later tests start a real updater against a stalled server, find
// it through /proc and kill either it or its parent. There the order matters: the updater must be
// seen at work before anything is killed, and threads and child processes must be collected before
// a fatal assertion can leave the test.
extern char** environ;

namespace varnok::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Serves as both input and expected output: the "Found" case passes only if dump() gives these
// bytes back, so keep the text compact and the members in this order.
const std::string kSummary =
    R"({"currentVersion":"0.1.5","version":"0.2.0","notes":null,"date":"2025-06-01 9:05:00.0 +00:00:00","target":"linux"})";

// A stand-in updater: writes `output` to standard output, keeps the request it was given beside itself,
// then ends with `end` (a shell command such as "exit 3").
fs::path stand_in(const fs::path& folder, const std::string& output, const std::string& end = "exit 0") {
    fs::path script = folder / "updater";
    test::write_file(script.string() + ".out", output);
    // The first cat reads standard input to its end, so the request is saved whole before any
    // answer goes out. The output comes from a file rather than the script text, which lets
    // quotes, invalid bytes and a missing last newline through unchanged. The end command comes
    // last and so decides the exit status.
    test::write_file(script, "#!/bin/sh\ncat > \"$0.request\"\ncat \"$0.out\"\n" + end + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

UpdaterRequest install_request() {
    UpdaterRequest request;
    request.kind = UpdaterRequest::Kind::Install;
    request.current_version = "0.1.5";
    request.endpoints = {"https://localhost/latest.json"};
    request.pubkey = "key";
    request.expected_version = "0.2.0";
    request.executable = "/opt/app/bin/varnok-desktop-gui";
    return request;
}

struct Outcome {
    // Starts as a failure with a text of its own, so a result that was never assigned cannot pass
    // for an answer.
    Result<UpdaterAnswer> answer = Result<UpdaterAnswer>::failure("not run");
    std::vector<std::string> progress;
};

Outcome run(const fs::path& program, const UpdaterRequest& request) {
    Outcome outcome;
    // The callback writes to a local by reference, so it must not be called once run_updater has
    // returned. A report of 4096 bytes without a total is kept as "4096/null".
    outcome.answer = run_updater(program, request, [&](const UpdaterProgress& p) {
        outcome.progress.push_back(std::to_string(p.downloaded) + "/" +
                                   (p.total ? std::to_string(*p.total) : std::string("null")));
    });
    return outcome;
}

// One row of the tables below. An empty progress list is a check too: the test then demands that
// no progress was reported.
struct Case {
    const char* name;
    UpdaterRequest::Kind kind;
    std::string output;
    std::string end;
    std::string expected; // "answer: ..." for a good run, else the whole failure text
    std::vector<std::string> progress = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// it makes failures show the case's name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string describe(const Result<UpdaterAnswer>& answer) {
    if (!answer)
        return answer.error();
    switch (answer->kind) {
    case UpdaterAnswer::Kind::None:
        return "answer: none";
    case UpdaterAnswer::Kind::Found:
        return "answer: found " + answer->update.dump();
    case UpdaterAnswer::Kind::Installed:
        return "answer: installed";
    }
    // Reached only for a kind outside the three above; the empty text matches no expected value,
    // so such a case fails.
    return "";
}

class UpdaterOutput : public testing::TestWithParam<Case> {};

TEST_P(UpdaterOutput, IsReadStrictly) {
    test::TempFolder folder;
    auto request = install_request();
    // Only the kind changes, so a check carries the install fields as well.
    request.kind = GetParam().kind;
    auto outcome = run(stand_in(folder.path(), GetParam().output, GetParam().end), request);
    EXPECT_EQ(describe(outcome.answer), GetParam().expected);
    EXPECT_EQ(outcome.progress, GetParam().progress);
}

const auto kCheck = UpdaterRequest::Kind::Check;
const auto kInstall = UpdaterRequest::Kind::Install;
// Held as std::string so that the tables can append the quoted line with +.
const std::string kMalformed(kUpdaterMalformed);
const std::string kEnded(kUpdaterEnded);

// Progress numbers must arrive exactly: 18446744073709551615 is the largest 64-bit unsigned value,
// and it is passed on although it exceeds the total of 8292. A failure the updater reports itself
// comes back as its bare message, with no prefix.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdaterOutput,
    testing::Values(Case{"None", kCheck, "{\"result\":\"none\"}\n", "exit 0", "answer: none"},
                    Case{"Found", kCheck, "{\"result\":\"found\",\"update\":" + kSummary + "}\n", "exit 0",
                         "answer: found " + kSummary},
                    Case{"ProgressThenInstalled",
                         kInstall,
                         "{\"progress\":{\"downloaded\":4096,\"total\":null}}\n"
                         "{\"progress\":{\"downloaded\":18446744073709551615,\"total\":8292}}\n{\"result\":"
                         "\"installed\"}\n",
                         "exit 0",
                         "answer: installed",
                         {"4096/null", "18446744073709551615/8292"}},
                    Case{"TheUpdatersOwnFailure", kInstall, "{\"result\":\"failed\",\"error\":\"نسخه x\"}\n",
                         "exit 0", "نسخه x"}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed line is quoted in the failure as a JSON string: the byte ff becomes the replacement
// character ef bf bd, and 300 letters are cut to 200 with the ellipsis after the closing quote. A
// good answer does not excuse what follows, be it a second line or exit code 3. A partial line
// counts as truncated when the exit is clean, but in "Crash" the signal is reported instead, and
// the progress 1/2 sent earlier still arrives.
INSTANTIATE_TEST_SUITE_P(
    Broken, UpdaterOutput,
    testing::Values(
        Case{"NotJson", kCheck, "not json\n", "exit 0", kMalformed + R"("not json")"},
        Case{"EmptyLine", kCheck, "\n{\"result\":\"none\"}\n", "exit 0", kMalformed + R"("")"},
        Case{"UnknownResult", kCheck, "{\"result\":\"maybe\"}\n", "exit 0",
             kMalformed + R"("{\"result\":\"maybe\"}")"},
        Case{"ExtraMember", kCheck, "{\"result\":\"none\",\"x\":1}\n", "exit 0",
             kMalformed + R"("{\"result\":\"none\",\"x\":1}")"},
        Case{"InstalledAnswersNoCheck", kCheck, "{\"result\":\"installed\"}\n", "exit 0",
             kMalformed + R"("{\"result\":\"installed\"}")"},
        Case{"ProgressOfACheck", kCheck, "{\"progress\":{\"downloaded\":1,\"total\":null}}\n", "exit 0",
             kMalformed + R"("{\"progress\":{\"downloaded\":1,\"total\":null}}")"},
        Case{"NegativeProgress", kInstall, "{\"progress\":{\"downloaded\":-1,\"total\":null}}\n", "exit 0",
             kMalformed + R"("{\"progress\":{\"downloaded\":-1,\"total\":null}}")"},
        Case{
            "SummaryWithoutTarget", kCheck,
            R"({"result":"found","update":{"currentVersion":"0.1.5","version":"0.2.0","notes":null,"date":null}})"
            "\n",
            "exit 0",
            kMalformed +
                R"("{\"result\":\"found\",\"update\":{\"currentVersion\":\"0.1.5\",\"version\":\"0.2.0\",\"notes\":null,\"date\":null}}")"},
        Case{"ALineAfterTheResult", kCheck, "{\"result\":\"none\"}\n{\"result\":\"none\"}\n", "exit 0",
             kMalformed + R"("{\"result\":\"none\"}")"},
        Case{"InvalidUtf8", kCheck, "{\"result\":\"failed\",\"error\":\"\xff\"}\n", "exit 0",
             kMalformed + "\"{\\\"result\\\":\\\"failed\\\",\\\"error\\\":\\\"\xef\xbf\xbd\\\"}\""},
        Case{"Truncated", kCheck, "{\"result\":\"no", "exit 0",
             std::string(kUpdaterTruncated) + R"("{\"result\":\"no")"},
        Case{"ALongLineIsShortened", kCheck, std::string(300, 'a') + "\n", "exit 0",
             kMalformed + "\"" + std::string(200, 'a') + "\"\u2026"},
        Case{"AnswerThenAnError", kCheck, "{\"result\":\"none\"}\n", "exit 3", kEnded + "کد خروج 3"},
        Case{"Crash",
             kInstall,
             "{\"progress\":{\"downloaded\":1,\"total\":2}}\n{\"res",
             "kill -SEGV $$",
             kEnded + "سیگنال SIGSEGV",
             {"1/2"}},
        Case{"Silence", kCheck, "", "exit 0", kEnded + "کد خروج 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line with no end in sight stops the updater instead of filling the program's memory.
TEST(UpdaterProcess, AnEndlessLineEndsTheUpdater) {
    test::TempFolder folder;
    fs::path script = folder.path() / "updater";
    // tr turns the endless zero bytes into letters and never writes a newline, so the run can end
    // only if the reader gives up on the line. With exec, tr takes over the shell's process, so a
    // signal sent to the child reaches tr itself.
    test::write_file(script, "#!/bin/sh\nexec tr '\\0' a < /dev/zero\n");
    fs::permissions(script, fs::perms::owner_all);
    auto outcome = run(script, install_request());
    ASSERT_FALSE(outcome.answer.ok());
    EXPECT_EQ(outcome.answer.error(), kMalformed + "\"" + std::string(200, 'a') + "\"\u2026");
}

// The request as the updater reads it: every setting, and this process as the parent.
TEST(UpdaterProcess, HandsTheRequestOver) {
    test::TempFolder folder;
    auto request = install_request();
    request.ca_file = "/tmp/ca.pem";
    request.stall_timeout = 7s;
    request.next_pubkey = "standby key";
    // "none" is accepted as an answer to an install request too, which lets this run end well
    // without installing anything.
    fs::path script = stand_in(folder.path(), "{\"result\":\"none\"}\n");
    ASSERT_TRUE(run(script, request).answer.ok());
    // Reading the saved bytes with decode_request tests writing and reading together: a setting
    // lost on either side shows up below.
    auto received = decode_request(test::read_file(script.string() + ".request"));
    ASSERT_TRUE(received.ok()) << received.error();
    EXPECT_EQ(received->kind, UpdaterRequest::Kind::Install);
    // The test never sets the parent; run_updater has to fill it in.
    EXPECT_EQ(received->parent, getpid());
    EXPECT_EQ(received->current_version, "0.1.5");
    EXPECT_EQ(received->endpoints, request.endpoints);
    EXPECT_EQ(received->pubkey, "key");
    EXPECT_EQ(received->next_pubkey, "standby key");
    EXPECT_EQ(received->ca_file, "/tmp/ca.pem");
    EXPECT_EQ(received->stall_timeout, 7s);
    EXPECT_EQ(received->expected_version, "0.2.0");
    EXPECT_EQ(received->executable, request.executable);
}

TEST(UpdaterProcess, AMissingUpdaterIsAFailure) {
    test::TempFolder folder;
    // The libexec folder is not created, so starting the program fails with the system's "No such
    // file or directory", which the message carries after the path.
    fs::path missing = folder.path() / "libexec" / "varnok-updater";
    auto outcome = run(missing, install_request());
    ASSERT_FALSE(outcome.answer.ok());
    EXPECT_EQ(outcome.answer.error(),
              std::string(kUpdaterNotRunnable) + missing.string() + ": No such file or directory");
}

TEST(UpdaterProcess, FoundBesideTheProgramsFolder) {
    // The last two parts of the path are replaced: bin/varnok-desktop-gui becomes
    // libexec/varnok-updater.
    EXPECT_EQ(updater_beside("/opt/varnok-desktop/bin/varnok-desktop-gui"),
              fs::path("/opt/varnok-desktop/libexec/varnok-updater"));
}

// Processes whose parent is `parent` and whose name is the updater's; a zombie counts as gone.
std::vector<pid_t> updaters_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries of /proc named with digits alone are processes; the others are skipped.
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = test::read_file(entry.path() / "stat");
        // A stat line looks like "4242 (name) S 4200 ...". The name may itself hold spaces or
        // parentheses, so it runs from the first opening to the last closing one, and the state
        // and parent are read after that.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Linux keeps at most 15 characters of a process name here, so the expected name is cut to
        // the same length.
        if (ppid == parent && state != 'Z' &&
            stat.substr(open + 1, close - open - 1) == kUpdaterName.substr(0, 15))
            found.push_back(std::stoi(name));
    }
    return found;
}

bool alive(pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    // The state letter stands two places after the closing parenthesis: in "42 (x) S" that is
    // index 5 and then 7. The size is checked before indexing, and a text without a parenthesis
    // counts as gone.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <class Condition> bool wait_for(Condition condition, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once, and once more after
    // the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RealUpdater : public testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that did not start.
    void SetUp() override {
        ASSERT_TRUE(m_server.ok());
        // The check waits on a server that sends nothing, so the updater stays busy until ended.
        m_server.serve_stalled("/latest.json");
    }
    UpdaterRequest check_request() const {
        UpdaterRequest request;
        request.current_version = "0.1.5";
        request.endpoints = {m_server.url("/latest.json")};
        request.ca_file = m_server.ca_file().string();
        // Longer than the 20 and 10 second waits and the 30 second bound in the tests, so an
        // updater that ends within those has not ended through this timeout.
        request.stall_timeout = 60s;
        return request;
    }
    // A request for the manifest shows that the updater is past its start and now waiting on the
    // network.
    bool manifest_requested() const {
        for (const auto& r : m_server.requests())
            if (r.path == "/latest.json")
                return true;
        return false;
    }
    test::HttpsServer m_server;
};

// A crash of the updater is an answer: the failure, at once, not a wait.
TEST_F(RealUpdater, ACrashIsReportedNotWaitedFor) {
    auto started = std::chrono::steady_clock::now();
    std::optional<Result<UpdaterAnswer>> answer;
    // run_updater blocks until the updater ends, so it needs its own thread while this one finds
    // and kills the process.
    std::thread caller([&] { answer = run_updater(VARNOK_UPDATER_PROGRAM, check_request(), {}); });
    std::vector<pid_t> updater;
    // EXPECT rather than ASSERT, because leaving the test before the join would destroy a running
    // thread and end the whole test program. The condition also fills the list of processes to
    // kill.
    EXPECT_TRUE(wait_for([&] { return manifest_requested() && !(updater = updaters_of(getpid())).empty(); }));
    for (pid_t pid : updater)
        kill(pid, SIGKILL);
    // The join must come before answer is read, since the other thread writes it.
    caller.join();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), kEnded + "سیگنال SIGKILL");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The program is killed while its updater works: the updater goes with it.
TEST_F(RealUpdater, NeverOutlivesTheProgram) {
    std::vector<std::string> args = {VARNOK_UPDATER_PARENT_PROBE, VARNOK_UPDATER_PROGRAM,
                                     m_server.url("/latest.json"), m_server.ca_file().string()};
    // posix_spawn wants writable pointers ending in a null one. They point into args, which must
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t program = 0;
    ASSERT_EQ(posix_spawn(&program, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    std::vector<pid_t> updater;
    // The updater has to be looked up while the program lives, since an orphan gets a new parent.
    // The outcome is stored and asserted only after the kill and waitpid, so a failure leaves no
    // program running.
    bool busy = wait_for([&] { return manifest_requested() && !(updater = updaters_of(program)).empty(); });
    kill(program, SIGKILL);
    int status = 0;
    waitpid(program, &status, 0);
    ASSERT_TRUE(busy) << "the updater never started its check";
    ASSERT_EQ(updater.size(), 1u);
    // Follows the saved process number, because the search by parent no longer works once the
    // program is dead.
    EXPECT_TRUE(wait_for([&] { return !alive(updater[0]); }, 10s)) << "the updater outlived the program";
}

} // namespace
} // namespace varnok::update
