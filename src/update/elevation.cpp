/*
 * Carries out an install or a rollback that needs root, from both sides of the process boundary.
 * On the user's side, install_with_privilege checks the helper program, writes the archive to a
 * temporary file, starts the helper through the elevation command and turns its exit status and
 * error output into a result. On the root side, run_privileged_install and run_privileged_rollback
 * take paths and claims as unproven and check them again before they change the bundle. The two
 * sides share nothing but the argument list, the archive file, the exit status and standard error.
 */
#include "update/elevation.h"

#include "update/archive.h"
#include "update/bundle.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/swap.h"
#include "update/trial.h"
#include "update/version.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace varnok::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// Reads until the writing side is closed. An interrupted read is repeated, and any other error
// ends the loop with what has arrived so far.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return out;
}

// Runs an argument vector (never a shell line) and gives its exit status and standard error.
Result<std::pair<int, std::string>> run_program(const std::vector<std::string>& argv) {
    // The pointers borrow from `argv`, which must stay unchanged until the program has started.
    // `argv` must not be empty, since its first entry names the program.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe out of other programs started meanwhile, which could hold it open
    // and delay the end of reading. The copy made on standard error does not inherit the flag, so
    // the child can still write there.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Result<std::pair<int, std::string>>::failure(errno_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so `spawned` is used below and not errno.
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its own writing end before it reads, or read_all would never see
    // the end.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return Result<std::pair<int, std::string>>::failure("failed to start " + argv[0] + ": " +
                                                            errno_text(spawned));
    }
    // Reads before it waits: a child that filled the pipe would block, and waiting for its exit
    // first would then never return.
    std::string err = read_all(pipe_fds[0]);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gets 128 plus the signal's number, as in a shell: signal 9 gives
    // 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return std::pair<int, std::string>(code, err);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// What the helper said, or its exit code where it said nothing.
std::string helper_failure(int code, const std::string& err) {
    std::string detail = trimmed(err);
    return detail.empty() ? "the privileged install failed with exit code " + std::to_string(code) : detail;
}

// pkexec's exit status 127 covers a refusal, a missing authentication agent and a program it cannot
// start; only its message tells them apart.
std::string elevation_failure(int code, const std::string& err) {
    // 126 settles the matter without a look at the message. A 127 whose message matches none of
    // these texts falls through to helper_failure, which shows it as it is.
    if (code == 126 || err.find("Not authorized") != std::string::npos)
        return std::string(kAuthenticationFailed);
    if (err.find("No authentication agent") != std::string::npos)
        return std::string(kNoAuthenticationAgent);
    if (err.find("Cannot run program") != std::string::npos)
        return std::string(kHelperNotRunnable) + trimmed(err);
    return helper_failure(code, err);
}

} // namespace

bool needs_privilege(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

Status<> install_with_privilege(std::string_view archive, const fs::path& bundle_root,
                                const ArchiveProof& proof, const InstallOptions& options) {
    fs::path helper = options.privileged_helper.empty() ? bundle_root / "libexec" / "varnok-update-install"
                                                        : options.privileged_helper;
    // Checked before the prompt: asking for the password to start nothing would only mislead. What runs is
    // the real path checked here, so a link on the way cannot be turned elsewhere after the check.
    std::error_code ec;
    fs::path real = fs::canonical(helper, ec);
    // Holds the first reason found and stays empty while the helper looks usable. Each later test
    // needs the path resolved by canonical(), so none runs once `ec` is set. Whatever is not a
    // regular file is reported with the text for a folder.
    std::string unusable = ec ? ec.message() : "";
    struct stat st {};
    if (!ec && stat(real.c_str(), &st) != 0)
        unusable = errno_text(errno);
    else if (!ec && !S_ISREG(st.st_mode))
        unusable = errno_text(EISDIR);
    else if (!ec && access(real.c_str(), X_OK) != 0)
        unusable = errno_text(errno);
    if (!unusable.empty())
        return Status<>::failure(std::string(kHelperNotRunnable) + helper.string() + ": " + unusable);
    // Takes the resolved path, because that is what gets started below. It comes before the
    // archive is written, so a refusal leaves no work behind.
    if (auto owned = check_root_owned_path(real); !owned)
        return owned;
    // The helper opens the file by its path while run_program waits, so `private_dir` has to stay
    // in scope until that call returns.
    auto private_dir = TempDir::create_in(fs::temp_directory_path(), "varnok-update-");
    if (!private_dir)
        return Status<>::failure("failed to create a temporary folder: " + private_dir.error());
    fs::path file = private_dir->path() / "update.tar.gz";
    {
        // The inner block closes the file before the helper starts. flush() brings out a full disk
        // here, and it also fails after a failed write, because the stream stays in its error
        // state.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        if (!out.flush())
            return Status<>::failure("failed to write the update archive to " + file.string());
    }
    // The elevation command comes first, then the helper, archive file, signature and version in
    // this order. With an empty elevation command the helper is started directly.
    std::vector<std::string> argv = options.elevate_command;
    argv.insert(argv.end(), {real.string(), file.string(), proof.signature, proof.published_version});
    auto run = run_program(argv);
    if (!run)
        return Status<>::failure(run.error());
    auto [code, err] = *run;
    if (code == 0)
        return success();
    // These two codes are read as the elevation command's own, any other as the helper's.
    if (code == 126 || code == 127)
        return Status<>::failure(elevation_failure(code, err));
    return Status<>::failure(helper_failure(code, err));
}

Status<> run_privileged_install(const fs::path& archive_file, const ArchiveProof& proof,
                                std::string_view builtin_pubkey, std::string_view builtin_next_pubkey,
                                std::string_view installed_version, const fs::path& bundle_root) {
    // Checked again here, as root: the caller's word about the folder counts for nothing.
    if (auto ours = check_bundle_root(bundle_root); !ours)
        return ours;
    if (is_package_managed(bundle_root))
        return Status<>::failure(std::string(kPackageManaged));
    // The archive is held in memory from here on. The same bytes are verified and installed, so a
    // later change to the caller's file has no effect.
    auto data = read_archive_file(archive_file);
    if (!data)
        return Status<>::failure(data.error());
    // The keys are parameters of their own and not part of `proof`, which comes from the caller.
    auto keys = decode_keys(builtin_pubkey, builtin_next_pubkey);
    if (!keys)
        return Status<>::failure(keys.error());
    auto signature = Signature::decode(proof.signature);
    if (!signature)
        return Status<>::failure(signature.error());
    Verifier verifier(key_for(*keys, *signature), *signature);
    verifier.update(*data);
    // Must succeed before the signature's version is looked at, as that version means nothing
    // until the signature is proven.
    if (auto verified = verifier.finish(*data); !verified)
        return verified;
    // Without a signed version, any genuine archive could be announced as any version.
    if (!signature->signed_version())
        return Status<>::failure(std::string(kNoSignedVersion));
    // Ties the announced version to the signed one, so that the comparison below may use the
    // announced text.
    if (auto version = check_signed_version(*signature, proof.published_version); !version)
        return version;
    // A genuine but older archive would otherwise let the caller go back to a version with known faults.
    auto published = Version::parse(proof.published_version);
    // An equal version is refused along with an older one: with 1.4.0 installed, 1.4.0 fails and
    // 1.4.1 passes. A version that cannot be parsed on either side is refused with the same text.
    auto installed = Version::parse(installed_version);
    if (!published || !installed || compare(*published, *installed) <= 0)
        return Status<>::failure(std::string(kNotNewerThanInstalled));
    return install_archive_in_place(*data, bundle_root, true,
                                    {proof.published_version, std::string(installed_version)});
}

Status<> run_privileged_rollback(const fs::path& previous_root) {
    // Checked again here, as root: both folders must be provably ours and root's, and the record root's.
    if (auto ours = check_bundle_root(previous_root); !ours)
        return ours;
    // The bundle's name is the previous folder's name without the suffix: /opt/varnok.previous
    // leads to /opt/varnok. A name that is nothing but the suffix is refused, since an empty
    // remainder would point at the parent folder. The test also keeps the subtraction below from
    // going under zero.
    std::string name = previous_root.filename().string();
    if (!name.ends_with(trial::kPreviousSuffix) || name.size() == trial::kPreviousSuffix.size())
        return Status<>::failure("the update helper does not lie in a previous version's bundle: " +
                                 previous_root.string());
    fs::path bundle =
        previous_root.parent_path() / name.substr(0, name.size() - trial::kPreviousSuffix.size());
    if (auto ours = check_bundle_root(bundle); !ours)
        return ours;
    auto inspection = trial::inspect(bundle);
    // Both are needed: a version on trial, and an owner equal to the user this process runs as,
    // which is root in the helper. A trial that belongs to an ordinary user is therefore not
    // rolled back here.
    if (inspection.state != trial::State::OnTrial || inspection.owner != geteuid())
        return Status<>::failure("no version of " + bundle.string() + " is on trial");
    // Passes on the record just inspected, so the swap works from what was checked.
    return trial::swap_back(bundle, inspection.record);
}

} // namespace varnok::update
