/*
 * Runs the updater as a child process for one request and holds both ends of its pipe format.
 * run_updater encodes the request, puts it into a pipe, spawns the program and passes the finished
 * output lines through decode_line until the output ends. Progress goes to the callback at once,
 * while an answer or failure text is held back until the child is reaped and its exit status
 * known. The encoders rely on ordered_json keeping insertion order, because decode_line compares
 * member names by position.
 */
#include "update/updater_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnok::update {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace {

// A line longer than this is no line the updater writes (a summary with long notes is a few kilobytes).
constexpr std::size_t kMaxLine = std::size_t(4) << 20;
// How much of a bad line a failure text quotes.
constexpr std::size_t kQuoted = 200;

// Invalid UTF-8 becomes the replacement character here instead of making the library throw. Paths
// and quoted lines can hold arbitrary bytes, and quote_line may cut a character in half.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quote_line(std::string_view line) {
    bool shortened = line.size() > kQuoted;
    std::string text = dump(Json(std::string(line.substr(0, kQuoted))));
    return shortened ? text + "\u2026" : text;
}

Result<UpdaterLine> malformed(std::string_view line) {
    return Result<UpdaterLine>::failure(std::string(kUpdaterMalformed) + quote_line(line));
}

bool is_unsigned(const Json& value) {
    return value.is_number_unsigned();
}

// Exactly these members, in this order.
bool has_members(const Json& object, std::initializer_list<std::string_view> names) {
    if (!object.is_object() || object.size() != names.size())
        return false;
    auto it = object.begin();
    for (auto name : names) {
        if (it.key() != name)
            return false;
        ++it;
    }
    return true;
}

// The check's reply to the page: all five members in order, absent values as null.
bool is_summary(const Json& update) {
    // Must come first: reading a missing member of a const Json through operator[] is undefined,
    // and the checks below index all five.
    if (!has_members(update, {"currentVersion", "version", "notes", "date", "target"}))
        return false;
    auto string_or_null = [](const Json& value) { return value.is_string() || value.is_null(); };
    return update["currentVersion"].is_string() && update["version"].is_string() &&
           string_or_null(update["notes"]) && string_or_null(update["date"]) && update["target"].is_string();
}

std::string kind_name(UpdaterRequest::Kind kind) {
    return kind == UpdaterRequest::Kind::Check ? "check" : "install";
}

std::string errno_text(int error) {
    return std::strerror(error);
}

std::string describe_end(int status) {
    if (WIFEXITED(status))
        return "کد خروج " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "سیگنال " + (name ? "SIG" + std::string(name) : std::to_string(WTERMSIG(status)));
    }
    return "وضعیت " + std::to_string(status);
}

// Sole owner of a descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice, the second time perhaps after it had been reused. The early returns of
// run_updater rely on the destructor to close their pipe ends.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

} // namespace

std::string encode_request(const UpdaterRequest& request) {
    Json json = Json::object();
    json["request"] = kind_name(request.kind);
    json["parent"] = request.parent;
    json["current_version"] = request.current_version;
    json["endpoints"] = request.endpoints;
    json["pubkey"] = request.pubkey;
    json["next_pubkey"] = request.next_pubkey;
    json["ca_file"] = request.ca_file;
    json["stall_timeout"] = request.stall_timeout.count();
    if (request.kind == UpdaterRequest::Kind::Install) {
        json["expected_version"] = request.expected_version;
        json["executable"] = request.executable ? Json(request.executable->string()) : Json(nullptr);
        json["executable_error"] = request.executable_error;
    }
    return dump(json) + "\n";
}

Result<UpdaterRequest> decode_request(std::string_view text) {
    using Failure = Result<UpdaterRequest>;
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return Failure::failure("the request is not a JSON object");
    // Members this updater does not know are left alone: a newer program may send more.
    auto string_member = [&](const char* name, std::string& out) {
        // contains comes first because operator[] on this non-const object would insert a missing
        // member as null.
        if (!json.contains(name) || !json[name].is_string())
            return false;
        out = json[name].get<std::string>();
        return true;
    };
    UpdaterRequest request;
    std::string kind;
    if (!string_member("request", kind) || (kind != "check" && kind != "install"))
        return Failure::failure("the request names no known request");
    // Only two words are left at this point, so whatever is not "check" is an install; without the
    // test above an unknown word would start one.
    request.kind = kind == "check" ? UpdaterRequest::Kind::Check : UpdaterRequest::Kind::Install;
    if (!json.contains("parent") || !json["parent"].is_number_integer())
        return Failure::failure("the request names no parent process");
    request.parent = json["parent"].get<pid_t>();
    if (!string_member("current_version", request.current_version) ||
        !string_member("pubkey", request.pubkey) || !string_member("ca_file", request.ca_file))
        return Failure::failure("the request lacks the current version, the key or the CA file");
    // An older program sends no standby key.
    if (json.contains("next_pubkey") && !string_member("next_pubkey", request.next_pubkey))
        return Failure::failure("the request's standby key is not a text");
    if (!json.contains("endpoints") || !json["endpoints"].is_array())
        return Failure::failure("the request's endpoints are not a list");
    for (const auto& endpoint : json["endpoints"]) {
        if (!endpoint.is_string())
            return Failure::failure("the request's endpoints are not a list of texts");
        request.endpoints.push_back(endpoint.get<std::string>());
    }
    if (!json.contains("stall_timeout") || !json["stall_timeout"].is_number_unsigned())
        return Failure::failure("the request's stall timeout is not a number of seconds");
    // The cap is applied to the unsigned 64-bit value before it becomes signed seconds, so a huge
    // number cannot turn negative: 100000 gives 86400, while 30 and 0 pass unchanged.
    request.stall_timeout =
        std::chrono::seconds(std::min<std::uint64_t>(json["stall_timeout"].get<std::uint64_t>(), 86400));
    if (request.kind == UpdaterRequest::Kind::Install) {
        if (!string_member("expected_version", request.expected_version) ||
            !string_member("executable_error", request.executable_error))
            return Failure::failure("the install request lacks the expected version");
        if (!json.contains("executable") || !(json["executable"].is_string() || json["executable"].is_null()))
            return Failure::failure("the install request's executable is neither a path nor null");
        if (json["executable"].is_string())
            request.executable = fs::path(json["executable"].get<std::string>());
    }
    return request;
}

std::string encode_progress(const UpdaterProgress& progress) {
    Json json = Json::object();
    // Indexing a null member turns it into an object, so the two assignments build the nested
    // value in the order decode_line demands: downloaded, then total.
    json["progress"]["downloaded"] = progress.downloaded;
    json["progress"]["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
    return dump(json) + "\n";
}

std::string encode_answer(const UpdaterAnswer& answer) {
    Json json = Json::object();
    switch (answer.kind) {
    case UpdaterAnswer::Kind::None:
        json["result"] = "none";
        break;
    case UpdaterAnswer::Kind::Found:
        json["result"] = "found";
        json["update"] = answer.update;
        break;
    case UpdaterAnswer::Kind::Installed:
        json["result"] = "installed";
        break;
    }
    return dump(json) + "\n";
}

std::string encode_failure(std::string_view error) {
    Json json = Json::object();
    json["result"] = "failed";
    json["error"] = std::string(error);
    return dump(json) + "\n";
}

// Two sorts of failure are kept apart. The updater's own failure text is a well-formed line and
// fills `failure`; a failed Result means that the line broke the protocol, and only then does
// run_updater kill the child.
Result<UpdaterLine> decode_line(std::string_view line, UpdaterRequest::Kind kind) {
    Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.empty())
        return malformed(line);
    UpdaterLine decoded;
    if (has_members(json, {"progress"})) {
        const Json& progress = json["progress"];
        // The order of the tests matters: has_members proves that both members exist before the
        // const object is indexed. Progress in reply to a check is malformed even when its numbers
        // are right.
        if (kind != UpdaterRequest::Kind::Install || !has_members(progress, {"downloaded", "total"}) ||
            !is_unsigned(progress["downloaded"]) ||
            !(is_unsigned(progress["total"]) || progress["total"].is_null()))
            return malformed(line);
        UpdaterProgress value;
        value.downloaded = progress["downloaded"].get<std::uint64_t>();
        if (!progress["total"].is_null())
            value.total = progress["total"].get<std::uint64_t>();
        decoded.progress = value;
        return decoded;
    }
    if (!json.begin()->is_string() || json.begin().key() != "result")
        return malformed(line);
    std::string result = json["result"].get<std::string>();
    if (result == "none" && json.size() == 1) {
        decoded.answer = UpdaterAnswer{UpdaterAnswer::Kind::None, {}};
    } else if (result == "installed" && json.size() == 1 && kind == UpdaterRequest::Kind::Install) {
        decoded.answer = UpdaterAnswer{UpdaterAnswer::Kind::Installed, {}};
    } else if (result == "found" && has_members(json, {"result", "update"}) && is_summary(json["update"])) {
        decoded.answer = UpdaterAnswer{UpdaterAnswer::Kind::Found, json["update"]};
    } else if (result == "failed" && has_members(json, {"result", "error"}) && json["error"].is_string()) {
        decoded.failure = json["error"].get<std::string>();
    } else {
        return malformed(line);
    }
    return decoded;
}

// Blocks the calling thread until the updater has ended, which also keeps alive the thread whose
// end would take the updater with it. The request is taken by value so that its parent can be set
// here.
Result<UpdaterAnswer> run_updater(const fs::path& program, UpdaterRequest request,
                                  const UpdaterProgressCallback& on_progress) {
    using Failure = Result<UpdaterAnswer>;
    auto not_runnable = [&](int error) {
        return Failure::failure(std::string(kUpdaterNotRunnable) + program.string() + ": " +
                                errno_text(error));
    };
    // The updater compares this with getppid() before it does any work and quits on a mismatch, so
    // it has to be the id of the spawning process.
    request.parent = getpid();
    const std::string text = encode_request(request);

    // The request goes into the pipe before the updater starts, so that writing it can never meet a
    // reader that has gone (and the signal that would bring).
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return not_runnable(errno);
    Fd request_read(fds[0]), request_write(fds[1]);
    // Nobody reads yet, so writing more than the pipe holds would block for good. With the usual
    // 65536 bytes, a request of 70000 has the pipe enlarged first, and a refused enlargement fails
    // the run before anything is started.
    int capacity = fcntl(request_write.get(), F_GETPIPE_SZ);
    if (capacity >= 0 && text.size() > static_cast<std::size_t>(capacity) &&
        fcntl(request_write.get(), F_SETPIPE_SZ, static_cast<int>(text.size())) < 0)
        return not_runnable(errno);
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = write(request_write.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return not_runnable(errno);
        written += static_cast<std::size_t>(n);
    }
    // The updater reads until end of input, which comes only once no write end is open.
    request_write.reset();
    if (pipe2(fds, O_CLOEXEC) != 0)
        return not_runnable(errno);
    Fd answer_read(fds[0]), answer_write(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, request_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answer_write.get(), STDOUT_FILENO);
    // Nothing else of the window's process (display, bus, the web processes' sockets) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    request_read.reset();
    // This copy of the write end has to go, or the read loop below would not finish: end of output
    // is reported only when all writers have closed.
    answer_write.reset();
    if (spawned != 0)
        return not_runnable(spawned);

    // `broken` holds a protocol or read error and ends the loop. `result` holds the outcome line
    // and leaves the loop running, so that anything sent after it is noticed.
    std::optional<std::string> broken;
    std::optional<Failure> result;
    std::string pending;
    char buffer[65536];
    while (!broken) {
        ssize_t n = read(answer_read.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            broken = std::string(kUpdaterEnded) + errno_text(errno);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one. If `pending` is {"result":"none"}, a
        // newline and then {"prog, the newline is at 17, start becomes 18, and the erase below
        // leaves {"prog for the next read.
        std::size_t start = 0;
        for (std::size_t end; !broken && (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string_view line(pending.data() + start, end - start);
            // The result is the last line.
            auto decoded = result ? malformed(line) : decode_line(line, request.kind);
            // A progress line without a callback matches no branch and is dropped. Once a result
            // is in, a further line counts as malformed, even a second copy of the same result.
            if (!decoded)
                broken = decoded.error();
            else if (decoded->progress && on_progress)
                on_progress(*decoded->progress);
            else if (decoded->answer)
                result = *decoded->answer;
            else if (decoded->failure)
                result = Failure::failure(*decoded->failure);
        }
        // Erased only now, because `line` is a view into `pending` while the inner loop runs.
        pending.erase(0, start);
        // What remains is an unfinished line, so this bounds the memory taken by output that
        // brings no newline.
        if (!broken && pending.size() > kMaxLine)
            broken = malformed(pending).error();
    }
    // A broken protocol ends the updater: it is not to go on with something the program no longer follows.
    if (broken)
        kill(pid, SIGKILL);
    answer_read.reset();
    int status = 0;
    // A normal end and a broken protocol both pass through here, so the child is reaped and leaves
    // no zombie; an interrupted wait is simply restarted.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The order ranks the causes. A broken protocol comes first, since the status would otherwise
    // only report the SIGKILL sent above. A status other than 0 then outweighs a result already
    // received: "installed" followed by exit code 1 is a failure. Leftover bytes come next, and an
    // exit with 0 but no result last.
    if (broken)
        return Failure::failure(*broken);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Failure::failure(std::string(kUpdaterEnded) + describe_end(status));
    if (!pending.empty())
        return Failure::failure(std::string(kUpdaterTruncated) + quote_line(pending));
    if (!result)
        return Failure::failure(std::string(kUpdaterEnded) + describe_end(status));
    return *result;
}

// For /opt/app/bin/prog this gives /opt/app/libexec/varnok-updater. The path is only computed,
// without a look at the disk, so a missing updater shows up when run_updater tries to start it.
fs::path updater_beside(const fs::path& executable) {
    return executable.parent_path().parent_path() / "libexec" / std::string(kUpdaterName);
}

} // namespace varnok::update
