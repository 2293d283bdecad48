// varnok-updater: checks for an update, or downloads, verifies and installs one, for the program that
// started it, then ends. One request on standard input, JSON lines on standard output (the pipe is
// described in update/updater_process.h). It runs as the user with the settings the program sends, so
// it can do nothing the program could not do itself; the administrator step goes through the
// privileged helper, which trusts only the key built into it.
#include "update/bundle_folders.h"
#include "update/install.h"
#include "update/updater.h"
#include "update/updater_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using namespace varnok;
using namespace varnok::update;

// Far above any request the program sends (a few hundred bytes).
constexpr std::size_t kMaxRequest = std::size_t(1) << 20;

int g_answers = -1;

void send(const std::string& line) {
    for (std::size_t written = 0; written < line.size();) {
        ssize_t n = write(g_answers, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Nobody reads the answers any more: the program has gone or given up on this run.
        if (n <= 0)
            _exit(1);
        written += static_cast<std::size_t>(n);
    }
}

// The updater and the update its endpoints offer now; nothing where that answer is sent already (a
// failure, or no update).
struct Offer {
    Updater updater;
    FoundUpdate update;
};

std::optional<Offer> find_update(const UpdaterRequest& request) {
    auto answered = [](const std::string& line) -> std::optional<Offer> {
        send(line);
        return std::nullopt;
    };
    auto current = Version::parse(request.current_version);
    if (!current)
        return answered(encode_failure(current.error()));
    auto updater = Updater::create(
        {request.endpoints, request.pubkey, request.ca_file, request.stall_timeout, request.next_pubkey},
        *current);
    if (!updater)
        return answered(encode_failure(updater.error()));
    auto found = updater->check();
    if (!found)
        return answered(encode_failure(found.error()));
    if (!*found)
        return answered(encode_answer({UpdaterAnswer::Kind::None, {}}));
    return Offer{std::move(*updater), std::move(**found)};
}

void check(const UpdaterRequest& request) {
    if (auto offer = find_update(request))
        send(encode_answer({UpdaterAnswer::Kind::Found, summary_value(offer->update)}));
}

void install(const UpdaterRequest& request) {
    // <bundle>/bin/<program>: a system package's copy is replaced by its package manager only.
    if (request.executable && is_package_managed(request.executable->parent_path().parent_path()))
        return send(encode_failure(kPackageManaged));
    Result<std::filesystem::path> bundle =
        request.executable ? find_bundle_root(*request.executable)
                           : Result<std::filesystem::path>::failure(request.executable_error);
    // Known before anything is downloaded (the install checks it again).
    if (auto folders = bundle ? check_bundle_folders(*bundle) : success(); !folders)
        return send(encode_failure(folders.error()));
    auto offer = find_update(request);
    if (!offer)
        return;
    // Byte for byte: the page must install exactly what it showed.
    if (offer->update.version.to_string() != request.expected_version)
        return send(encode_answer({UpdaterAnswer::Kind::Found, summary_value(offer->update)}));

    std::uint64_t downloaded = 0;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        downloaded = length > max - downloaded ? max : downloaded + length;
        send(encode_progress({downloaded, total}));
    };
    auto installed = offer->updater.download_and_install(
        offer->update, on_chunk, [] {}, bundle);
    if (!installed)
        return send(encode_failure(installed.error()));
    send(encode_answer({UpdaterAnswer::Kind::Installed, {}}));
}

} // namespace

int main(int argc, char**) {
    // Never outlive the program: the kernel ends this process as soon as the thread that started it goes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 1) {
        std::fputs(
            "usage: varnok-updater < REQUEST (started by the program, one request on standard input)\n",
            stderr);
        return 2;
    }
    // The answers keep a descriptor of their own. Whatever else writes to standard output (a library, a
    // program started from here) lands on standard error, never in the pipe.
    g_answers = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_answers < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("varnok-updater: standard output");
        return 1;
    }

    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxRequest) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    auto request = text.size() > kMaxRequest ? Result<UpdaterRequest>::failure("the request is too long")
                                             : decode_request(text);
    if (!request) {
        send(encode_failure("invalid request to the updater: " + request.error()));
        return 0;
    }
    // The program may have gone before this process asked to end with it.
    if (getppid() != request->parent)
        return 1;
    if (request->kind == UpdaterRequest::Kind::Check)
        check(*request);
    else
        install(*request);
    return 0;
}
