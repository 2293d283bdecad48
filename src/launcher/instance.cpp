/*
 * Lets a later start of the program hand its launch to the instance already running, over a Unix
 * stream socket. The starting process packs its folder, arguments and activation token into one
 * message and tries to connect. If a listener of the same user takes the message, the claim says
 * so; if nobody accepts, the process listens at the path itself; otherwise it gets an unguarded
 * claim with a reason. The receiving side checks the peer's user, reads until the sender closes
 * and decodes the bytes.
 */
#include "launcher/instance.h"
#include "support/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace varnok::instance {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); zero once it has passed.
int milliseconds_left(Clock::time_point deadline) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of becoming an immediate poll. The upper
    // bound keeps the cast within int and limits one wait to a minute.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline or an error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, milliseconds_left(deadline));
        // The time left is computed anew after a signal, so interruptions do not prolong the wait.
        if (ready < 0 && errno == EINTR)
            continue;
        // An error or hang-up on the descriptor also counts as ready; the caller's next socket
        // call then reports it.
        return ready > 0;
    }
}

// Zeroing the structure supplies the terminating NUL, since the path is copied without one. Linux
// has 108 bytes here, so 107 is the longest path accepted. An empty path is refused because a
// leading NUL would name an abstract socket instead of a file.
bool make_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL; a longer one would name a different file.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The kernel records these credentials at connect or listen; they are not something the peer
// sends.
std::optional<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

// 0, or the error of the connection; ETIMEDOUT when the listener's queue stayed full until the
// deadline. `fd` is non-blocking: a full queue answers EAGAIN at once and is tried again shortly.
int connect_within(int fd, const sockaddr_un& address, Clock::time_point deadline) {
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return 0;
        int error = errno;
        if (error == EINTR)
            continue;
        // Writable only means that the attempt has ended; SO_ERROR holds its outcome, with 0 for
        // connected.
        if (error == EINPROGRESS) {
            if (!wait_for(fd, POLLOUT, deadline))
                return ETIMEDOUT;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                return errno;
            return error;
        }
        if (error != EAGAIN)
            return error;
        if (Clock::now() >= deadline)
            return ETIMEDOUT;
        // The last sleep is cut to the time left: with 3 ms to go it asks for about 3 ms, not 10.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - Clock::now()));
    }
}

// Sends all of `data` on the non-blocking `fd` before the deadline; 0 or the error (ETIMEDOUT).
int send_within(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL a listener that has gone away would raise SIGPIPE, which ends the
        // process by default; this way it is an ordinary EPIPE.
        ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return errno;
            if (!wait_for(fd, POLLOUT, deadline))
                return ETIMEDOUT;
            continue;
        }
        // A stream socket may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return 0;
}

Claim unguarded(std::string reason) {
    Claim claim;
    claim.kind = Claim::Kind::Unguarded;
    claim.reason = std::move(reason);
    return claim;
}

std::string describe(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

// "/tmp" with "a.b-c" gives "/tmp/a_b_c_si.sock". Identifiers that differ only in dots, dashes and
// underscores therefore share a path.
std::string socket_path(std::string_view dir, std::string_view identifier) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/')
        path += '/';
    for (char c : identifier)
        path += (c == '.' || c == '-') ? '_' : c;
    path += "_si.sock";
    return path;
}

// The runtime folder is used only if it is an absolute path to a directory of this user that is
// closed to everyone else: mode 0700 passes, while 0750 leaves 050 under the mask and does not.
SocketPaths socket_paths(std::string_view identifier, const char* runtime_dir) {
    SocketPaths paths;
    paths.shared = socket_path(kSharedSocketDir, identifier);
    struct stat folder {};
    // Followed if it is a link: what counts is who may enter the folder the socket ends up in.
    if (runtime_dir != nullptr && runtime_dir[0] == '/' && stat(runtime_dir, &folder) == 0 &&
        S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() && (folder.st_mode & 077) == 0) {
        std::string own = socket_path(runtime_dir, identifier);
        sockaddr_un address;
        if (make_address(own, address))
            paths.own = std::move(own);
    }
    // With no usable runtime folder the shared path becomes the own one. So `own` is filled in
    // either case, and an empty `shared` means there is no second place to ask.
    if (paths.own.empty() || paths.own == paths.shared) {
        paths.own = std::move(paths.shared);
        paths.shared.clear();
    }
    return paths;
}

SocketPaths socket_paths(std::string_view identifier) {
    return socket_paths(identifier, std::getenv("XDG_RUNTIME_DIR"));
}

// Folder, two NULs, then the arguments with single NULs between them; a token travels as one more
// argument behind its field name. Folder "/w" with arguments "app" and "x" becomes "/w\0\0app\0x",
// without a NUL at the end.
std::string encode_launch_message(const LaunchMessage& message) {
    std::string bytes = message.cwd;
    bytes.append(2, '\0');
    for (size_t i = 0; i < message.args.size(); ++i) {
        if (i > 0)
            bytes += '\0';
        bytes += message.args[i];
    }
    if (!message.activation_token.empty()) {
        bytes += '\0';
        bytes += kTokenField;
        bytes += message.activation_token;
    }
    return bytes;
}

// The inverse of encode_launch_message; invalid UTF-8 or a missing separator yields nothing. Only
// the first pair of NULs separates, so empty arguments survive: "/w\0\0app\0\0x" gives "app", ""
// and "x".
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes) {
    if (!is_valid_utf8(bytes))
        return std::nullopt;
    size_t separator = bytes.find(std::string_view("\0\0", 2));
    if (separator == std::string_view::npos)
        return std::nullopt;
    LaunchMessage message;
    message.cwd = std::string(bytes.substr(0, separator));
    std::string_view rest = bytes.substr(separator + 2);
    // Runs at least once, so a message with nothing after the separator still yields one empty
    // argument.
    for (;;) {
        size_t end = rest.find('\0');
        message.args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    // The program's path comes first, so the field is never the only argument.
    if (message.args.size() >= 2 && message.args.back().starts_with(kTokenField)) {
        message.activation_token = message.args.back().substr(kTokenField.size());
        message.args.pop_back();
    }
    return message;
}

// Every text passes through to_utf8_lossy, because decode_launch_message turns down a message that
// is not valid UTF-8.
LaunchMessage current_launch(int argc, char** argv) {
    LaunchMessage message;
    std::string buffer(4096, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            message.cwd = to_utf8_lossy(buffer.c_str());
            break;
        }
        // Only ERANGE means that the buffer was too small. It doubles from 4096 bytes up to 2 MiB
        // before the search is given up.
        if (errno != ERANGE || buffer.size() > (1u << 20))
            break; // cannot be determined: stays empty
        buffer.resize(buffer.size() * 2);
    }
    for (int i = 0; i < argc; ++i)
        message.args.push_back(to_utf8_lossy(argv[i]));
    // The first variable that is set and not empty wins.
    for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* token = std::getenv(variable);
        if (token != nullptr && token[0] != '\0') {
            message.activation_token = to_utf8_lossy(token);
            break;
        }
    }
    return message;
}

namespace {

// What a look for the running instance at one path found.
struct Attempt {
    enum class Kind {
        HandedOver, // it took the message
        Nobody,     // nothing there, or nobody accepts: a crashed instance's leftover at most
        Foreign,    // the file or its listener belongs to another user
        Failed,     // something of ours is there but did not take the message; `reason` says why
    };
    Kind kind = Kind::Nobody;
    // Filled for Foreign and Failed, empty for the other two.
    std::string reason;
};

// `until` is a point in time, not a duration, so connecting and sending draw on the same budget,
// and so can several attempts in a row.
Attempt hand_over_at(const std::string& path, std::string_view message, Clock::time_point until) {
    const uid_t me = geteuid();
    struct stat found {};
    // lstat judges the entry itself, not the target of a link. A missing file is no error here:
    // connect answers ENOENT for it below, which counts as Nobody.
    if (lstat(path.c_str(), &found) == 0 && found.st_uid != me)
        return {Attempt::Kind::Foreign, "the socket path belongs to another user"};

    sockaddr_un address;
    if (!make_address(path, address))
        return {Attempt::Kind::Failed, "the socket path is too long"};

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return {Attempt::Kind::Failed, describe("socket", errno)};
    int error = connect_within(fd, address, until);
    if (error == 0) {
        // The file was ours a moment ago, but the listener's own credentials are what count.
        auto uid = peer_uid(fd);
        if (!uid || *uid != me) {
            close(fd);
            return {Attempt::Kind::Foreign, "the running instance belongs to another user"};
        }
        // Sent only after the user check, so the arguments and token do not reach another user's
        // listener. Closing afterwards marks the end of the message for the reader; HandedOver
        // means the bytes were queued, not that they were acted on.
        error = send_within(fd, message, until);
        close(fd);
        if (error == ETIMEDOUT)
            return {Attempt::Kind::Failed, "the running instance did not read the launch message in time"};
        if (error != 0)
            return {Attempt::Kind::Failed, describe("the running instance did not take the launch message", error)};
        return {Attempt::Kind::HandedOver, {}};
    }
    close(fd);
    if (error == ETIMEDOUT)
        return {Attempt::Kind::Failed, "the running instance did not accept the connection in time"};
    // ENOENT is a missing file and ECONNREFUSED a file without a listener; only these two let the
    // caller listen there itself.
    if (error != ENOENT && error != ECONNREFUSED)
        return {Attempt::Kind::Failed, describe("connect", error)};
    return {Attempt::Kind::Nobody, {}};
}

Claim handed_over() {
    Claim claim;
    claim.kind = Claim::Kind::HandedOver;
    return claim;
}

// Nobody accepts at `path`: whatever was left there (a crashed instance's socket) goes, but only if
// it is ours, and this process listens there.
Claim listen_at(const std::string& path, bool inheritable) {
    sockaddr_un address;
    if (!make_address(path, address))
        return unguarded("the socket path is too long");
    struct stat found {};
    if (lstat(path.c_str(), &found) == 0) {
        if (found.st_uid != geteuid())
            return unguarded("the socket path belongs to another user");
        // bind does not reuse an existing file but fails with EADDRINUSE, so the leftover must go
        // first.
        unlink(path.c_str());
    }

    // An inheritable listener stays open across exec, where adopt_listener can take it up again.
    int fd = socket(AF_UNIX, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
    if (fd < 0)
        return unguarded(describe("socket", errno));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, since close may change errno.
        int error = errno;
        close(fd);
        return unguarded(describe("bind", error));
    }
    // The second lstat reads the file that bind has just made; its device and inode let
    // remove_socket_file recognise it later.
    if (listen(fd, SOMAXCONN) != 0 || lstat(path.c_str(), &found) != 0) {
        int error = errno;
        unlink(path.c_str());
        close(fd);
        return unguarded(describe("listen", error));
    }
    Claim claim;
    claim.kind = Claim::Kind::Listening;
    claim.listener = Listener{fd, path, found.st_dev, found.st_ino};
    return claim;
}

} // namespace

// With a single path there is nowhere else to ask, so a foreign listener leaves this process
// unguarded.
Claim claim_or_hand_over(const std::string& path, std::string_view message, bool inheritable,
                         std::chrono::milliseconds deadline) {
    Attempt attempt = hand_over_at(path, message, Clock::now() + deadline);
    switch (attempt.kind) {
    case Attempt::Kind::HandedOver:
        return handed_over();
    case Attempt::Kind::Foreign:
    case Attempt::Kind::Failed:
        // The path is taken, by another user or by an instance of ours that does not answer.
        return unguarded(std::move(attempt.reason));
    case Attempt::Kind::Nobody:
        break;
    }
    return listen_at(path, inheritable);
}

Claim claim_or_hand_over(const SocketPaths& paths, std::string_view message, bool inheritable,
                         std::chrono::milliseconds deadline) {
    // One deadline covers both paths: if 300 of 1000 ms go on the first, 700 remain for the
    // second.
    const auto until = Clock::now() + deadline;
    Attempt own = hand_over_at(paths.own, message, until);
    if (own.kind == Attempt::Kind::HandedOver)
        return handed_over();
    if (own.kind != Attempt::Kind::Nobody)
        return unguarded(std::move(own.reason));
    if (!paths.shared.empty() && paths.shared != paths.own) {
        // An older version of ours may listen in the shared folder. What another user keeps there
        // is no instance of ours and holds nothing up.
        Attempt shared = hand_over_at(paths.shared, message, until);
        if (shared.kind == Attempt::Kind::HandedOver)
            return handed_over();
        if (shared.kind == Attempt::Kind::Failed)
            return unguarded(std::move(shared.reason));
    }
    // Listening happens at `own` only; the shared path is asked but never bound here.
    return listen_at(paths.own, inheritable);
}

// Builds a Listener around a descriptor that is already listening, after checking that it is a
// Unix stream socket bound to this very path. On refusal the descriptor is not closed and remains
// the caller's.
std::optional<Listener> adopt_listener(int fd, const std::string& path) {
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
        return std::nullopt;
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX)
        return std::nullopt;
    // getsockopt writes the length back, so it is set again before each call.
    length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM)
        return std::nullopt;
    length = sizeof value;
    // This option reads 1 only after listen has been called on the socket.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 1)
        return std::nullopt;
    sockaddr_un address{};
    socklen_t address_length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0)
        return std::nullopt;
    // A socket without a name reports no path bytes, which gives length 0. strnlen stops at the
    // reported length, as a terminating NUL is not certain.
    size_t path_length = address_length > offsetof(sockaddr_un, sun_path)
                             ? strnlen(address.sun_path, address_length - offsetof(sockaddr_un, sun_path))
                             : 0;
    if (std::string_view(address.sun_path, path_length) != path)
        return std::nullopt;
    // Device and inode must come from the path: fstat on the descriptor describes the socket
    // object, not its file in the folder.
    struct stat file {};
    if (lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode) || file.st_uid != geteuid())
        return std::nullopt;
    // Programs we start later must not inherit it.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        return std::nullopt;
    return Listener{fd, path, file.st_dev, file.st_ino};
}

// Credentials that cannot be read count as another user's.
bool is_own_peer(int connection) {
    auto uid = peer_uid(connection);
    return uid && *uid == geteuid();
}

// Reads whatever has arrived without blocking, even on a blocking descriptor. After More,
// `message` keeps the bytes so far and the caller passes the same string again; Done means the
// sender has closed its end.
ReadStep read_available(int connection, std::string& message) {
    char buffer[16384];
    for (;;) {
        ssize_t got = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStep::More : ReadStep::Drop;
        }
        if (got == 0)
            return ReadStep::Done;
        // Checked before appending, so the message never grows past the limit; exactly
        // kMaxMessageSize bytes still pass.
        if (message.size() + static_cast<size_t>(got) > kMaxMessageSize)
            return ReadStep::Drop;
        message.append(buffer, static_cast<size_t>(got));
    }
}

// The peer's user is checked before a byte is read. All waits count against one deadline, so each
// new piece does not start the time afresh. The connection is left open for the caller to close.
std::optional<std::string> receive_message(int connection, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    if (!is_own_peer(connection))
        return std::nullopt;
    std::string message;
    for (;;) {
        switch (read_available(connection, message)) {
        case ReadStep::Done:
            return message;
        case ReadStep::Drop:
            return std::nullopt;
        case ReadStep::More:
            if (!wait_for(connection, POLLIN, until))
                return std::nullopt;
            break;
        }
    }
}

void remove_socket_file(const Listener& listener) {
    struct stat file {};
    if (listener.path.empty() || lstat(listener.path.c_str(), &file) != 0)
        return;
    // Another instance may have put its own socket at the same path since; its inode or device
    // differs, and the file is left alone. The listening descriptor is not closed here.
    if (file.st_dev == listener.device && file.st_ino == listener.inode)
        unlink(listener.path.c_str());
}

} // namespace varnok::instance
