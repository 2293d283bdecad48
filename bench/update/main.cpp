// The update pipeline against the command-line tools on the same files, in the same run:
//   ours:     check the manifest, download a 64 MiB archive over loopback HTTPS, verify, install
//   baseline: curl -o, minisign -V, tar -xzf
// Prints the time ratio (goal: at most 1.2) and our peak memory against archive size + 32 MiB.

#include "fixtures.h"
#include "https_server.h"
#include "update/updater.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The POSIX headers leave this to the program to declare. run hands it to posix_spawnp, so
// children get this process's environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using varnok::test::base64;
using varnok::test::read_file;
using Clock = std::chrono::steady_clock;

// 64 shifted left by 20 is 67108864 bytes. make_archive splits it into 16 files of 4 MiB.
constexpr size_t kArchiveTarget = 64u << 20;
// An odd count lets median return a time that was really measured, not the upper of two middle
// ones.
constexpr int kRounds = 3;

// A code of -1 means the program never started or did not exit by itself, so callers need only
// compare with 0.
struct Run {
    int code = -1;
    double seconds = 0;
};

// Runs an argument vector with output to /dev/null and measures it alone.
Run run(const std::vector<std::string>& argv) {
    // These pointers borrow from the strings in argv, which outlive the call. The cast is needed
    // because posix_spawnp takes non-const char pointers.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is silenced. Standard error stays connected, so a failing tool or
    // pipeline can still say why.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process start-up counts for our pipeline and for the
    // baseline tools alike.
    auto start = Clock::now();
    pid_t pid = 0;
    Run result;
    // posix_spawnp returns an error number instead of setting errno. After a failure there is no
    // child to wait for, and the result keeps code -1 and zero seconds.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The wait must come before the second clock reading, since spawning returns while the child
    // is still running.
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A bundle of incompressible files, so that the archive is as large as its content.
std::string make_archive() {
    using varnok::test::ArchiveEntry;
    std::vector<ArchiveEntry> entries = {
        {ArchiveEntry::Kind::Dir, "varnok-desktop/"},
        {ArchiveEntry::Kind::Dir, "varnok-desktop/bin/"},
        {ArchiveEntry::Kind::Dir, "varnok-desktop/share/"},
        {ArchiveEntry::Kind::File, "varnok-desktop/bin/varnok-desktop", "program", 0755}};
    std::string data(kArchiveTarget / 16, '\0');
    for (int i = 0; i < 16; ++i) {
        // Needs sodium_init first, which main calls before it makes the archive. Fresh bytes on
        // each pass make the 16 files differ.
        randombytes_buf(data.data(), data.size());
        entries.push_back({ArchiveEntry::Kind::File, "varnok-desktop/share/blob" + std::to_string(i), data});
    }
    return varnok::test::make_tar_gz(entries);
}

// Called at the start of each round, so that every update begins from the same old bundle and not
// from the one the previous round installed.
void make_old_bundle(const fs::path& bundle) {
    fs::remove_all(bundle);
    fs::create_directories(bundle / "bin");
    std::ofstream(bundle / "bin" / "varnok-desktop") << "old";
}

// The peak resident memory of this process so far (after exec, the process's own).
long peak_rss_kib() {
    // The wanted line looks like "VmHWM:   70000 kB". The number is read from after the
    // six-character label, strtol skips the blanks and stops at the unit. Without such a line the
    // result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The pipeline in a process of its own, so that its peak memory is its own; the peak goes to `report`.
int pipeline(const std::string& endpoint, const std::string& ca, const std::string& pubkey,
             const std::string& bundle, const std::string& report) {
    // 0.1.5 is lower than the 0.2.0 that main puts in the manifest, so the check has an update to
    // find.
    auto updater =
        varnok::update::Updater::create({{endpoint}, pubkey, ca}, *varnok::update::Version::parse("0.1.5"));
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().c_str());
        return 1;
    }
    auto found = updater->check();
    // The outer test catches a failed check, the inner one a check that succeeded but found
    // nothing newer. Either ends the run, as there would be no install to measure.
    if (!found || !*found) {
        std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().c_str());
        return 1;
    }
    auto done = updater->download_and_install(**found, {}, {}, varnok::Result<fs::path>(fs::path(bundle)));
    if (!done) {
        std::fprintf(stderr, "install: %s\n", done.error().c_str());
        return 1;
    }
    // Written after the install, so the high-water mark covers all the steps. The temporary stream
    // closes at the end of the statement, before the parent reads the file.
    std::ofstream(report) << peak_rss_kib();
    return 0;
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty; 3.1,
// 2.9 and 3.0 give 3.0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // The benchmark starts itself again in this mode: program name, flag and five values make 7.
    // It branches before any setup, so the child's time and memory include no archive making.
    if (argc == 7 && std::string(argv[1]) == "--pipeline")
        return pipeline(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (sodium_init() < 0)
        return 1;

    std::string pattern = (fs::temp_directory_path() / "varnok-update-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real
    // path only after this call.
    if (!mkdtemp(pattern.data()))
        return 1;
    fs::path dir = pattern;
    // An absolute path contains slashes, so posix_spawnp runs exactly this binary without
    // searching PATH.
    std::string self = fs::canonical("/proc/self/exe").string();

    std::printf("making a %zu MiB archive...\n", kArchiveTarget >> 20);
    std::string archive = make_archive();
    fs::path archive_file = dir / "app.tar.gz";
    std::ofstream(archive_file, std::ios::binary) << archive;
    // -W makes a key without a password, so neither command stops to ask for one. Signing leaves
    // app.tar.gz.minisig beside the archive, and its trusted comment carries the same version as
    // the manifest.
    if (run({"minisign", "-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s",
             (dir / "key.sec").string()})
                .code != 0 ||
        run({"minisign", "-S", "-s", (dir / "key.sec").string(), "-m", archive_file.string(), "-t",
             "version:0.2.0"})
                .code != 0) {
        std::fprintf(stderr, "minisign failed\n");
        return 1;
    }
    std::string pubkey = base64(read_file(dir / "key.pub"));
    std::string signature = base64(read_file(dir / "app.tar.gz.minisig"));

    varnok::test::HttpsServer server;
    if (!server.ok())
        return 1;
    // Base64 has no quotes or backslashes, so the signature can go into the JSON without escaping.
    // The platform key uses the updater's own architecture name, so the entry fits the machine the
    // benchmark was built for.
    server.serve("/latest.json", 200,
                 R"({"version": "0.2.0", "platforms": {"linux-)" + std::string(varnok::update::kArchName) +
                     R"(": {"url": ")" + server.url("/app.tar.gz") + R"(", "signature": ")" + signature +
                     R"("}}})");
    server.serve("/app.tar.gz", 200, archive, "application/gzip");

    std::vector<double> ours, theirs;
    long peak_kib = 0;
    for (int round = 0; round < kRounds; ++round) {
        fs::path bundle = dir / "installed" / "varnok-desktop";
        make_old_bundle(bundle);
        fs::path report = dir / "peak";
        // The five values after the flag must keep the order in which main passes them to
        // pipeline.
        Run mine = run({self, "--pipeline", server.url("/latest.json"), server.ca_file().string(), pubkey,
                        bundle.string(), report.string()});
        if (mine.code != 0)
            return 1;
        ours.push_back(mine.seconds);
        // Times are reduced to a median, but memory keeps the worst round, because the limit is
        // meant to hold in each one.
        peak_kib = std::max(peak_kib, std::stol(read_file(report)));

        fs::path out = dir / "curl.tar.gz";
        fs::path dest = dir / "extracted";
        // Clearing the last round's output happens before the clock starts, so it is not charged
        // to the baseline.
        fs::remove_all(dest);
        fs::create_directories(dest);
        fs::remove(out);
        auto start = Clock::now();
        // The manifest is fetched only to match the check our side makes. Its file is overwritten
        // by the archive download that follows.
        Run fetch = run({"curl", "-sS", "--cacert", server.ca_file().string(), "-o", out.string(),
                         server.url("/latest.json")});
        Run download = run({"curl", "-sS", "--cacert", server.ca_file().string(), "-o", out.string(),
                            server.url("/app.tar.gz")});
        // minisign looks for the signature next to the file under the same name plus .minisig, so
        // it has to be copied before the verification.
        fs::copy_file(dir / "app.tar.gz.minisig", out.string() + ".minisig",
                      fs::copy_options::overwrite_existing);
        Run verify = run({"minisign", "-Vm", out.string(), "-p", (dir / "key.pub").string()});
        Run unpack = run({"tar", "-xzf", out.string(), "-C", dest.string()});
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (fetch.code || download.code || verify.code || unpack.code) {
            std::fprintf(stderr, "baseline failed\n");
            return 1;
        }
        theirs.push_back(seconds);
        std::printf("round %d: ours %.3f s, curl+minisign+tar %.3f s\n", round + 1, mine.seconds, seconds);
    }

    double archive_mib = static_cast<double>(archive.size()) / (1 << 20);
    double peak_mib = static_cast<double>(peak_kib) / 1024;
    // A ratio of medians, not a median of ratios: 1.1 s against 1.0 s gives 1.10, within the goal.
    double ratio = median(ours) / median(theirs);
    std::printf("archive: %.1f MiB\n", archive_mib);
    // A missed goal shows only as OVER in the text; the exit status stays 0.
    std::printf("time (median of %d): ours %.3f s, baseline %.3f s, ratio %.2f (goal <= 1.20) %s\n", kRounds,
                median(ours), median(theirs), ratio, ratio <= 1.2 ? "ok" : "OVER");
    // For a 64 MiB archive the limit is 96 MiB, so a peak of 48 MiB prints a ratio of 0.50.
    std::printf("peak memory: %.1f MiB, limit archive + 32 MiB = %.1f MiB, ratio %.2f %s\n", peak_mib,
                archive_mib + 32, peak_mib / (archive_mib + 32),
                peak_mib <= archive_mib + 32 ? "ok" : "OVER");
    fs::remove_all(dir);
    return 0;
}
