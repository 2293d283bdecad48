#pragma once

// The single-instance handshake between two launches, in plain POSIX so that the small entry
// executable can run it before any GUI library is loaded. The shell's single-instance service uses
// the same functions.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::instance {

// A launch message larger than this is dropped unread, so a peer cannot exhaust our memory.
inline constexpr size_t kMaxMessageSize = 1 << 20;

// How long the running instance waits for a connection's whole message: a second launch writes it
// at once, so a peer that stays silent longer is dropped.
inline constexpr std::chrono::milliseconds kMessageDeadline{2000};
// How long a second launch waits to connect and hand its message over before it runs unguarded, so
// a running instance that accepts and never reads cannot hold a launch up for good.
inline constexpr std::chrono::milliseconds kHandOverDeadline{5000};

// The environment variable through which the entry executable hands the program its decision: the
// number of an inherited listening socket, or kUnguarded when the program runs without protection.
inline constexpr const char* kListenerFdVariable = "VARNOK_SI_FD";
inline constexpr std::string_view kUnguarded = "none";

// `dir` + the identifier with every '.' and '-' turned into '_' + "_si.sock".
std::string socket_path(std::string_view dir, std::string_view identifier);

// The machine's shared folder, where every version before listened and where a session without a
// private runtime folder still does. Any user may create files there, so it is only a fallback.
inline constexpr std::string_view kSharedSocketDir = "/tmp/";

// Where one user's running instance is looked for.
struct SocketPaths {
    std::string own;    // where this launch listens when none runs
    std::string shared; // where an older version may listen; empty when it is `own`
    bool operator==(const SocketPaths&) const = default;
};

// `own` is in `runtime_dir` ($XDG_RUNTIME_DIR; nullptr when unset) when that is an absolute path to
// a folder of this user that nobody else may enter (no permission bits for group or others) and the
// socket's path fits; otherwise in the shared folder. The shared path is always looked at too.
SocketPaths socket_paths(std::string_view identifier, const char* runtime_dir);
// The paths of this process's session.
SocketPaths socket_paths(std::string_view identifier);

struct LaunchMessage {
    std::string cwd;
    std::vector<std::string> args;
    // The token the desktop started this launch with, which lets the running instance bring its
    // window forward (a Wayland activation token or an X11 startup id); empty when none.
    std::string activation_token;
    bool operator==(const LaunchMessage&) const = default;
};

// The start of the field that carries the activation token after the arguments: U+001E (record
// separator), which no command line holds in practice, then the field's name.
inline constexpr std::string_view kTokenField = "\x1e" "activation-token=";

// Working directory, two NUL bytes, the arguments joined by single NUL bytes (none at the end).
// With a token, one more NUL and kTokenField + the token follow: an instance that does not know the
// field reads it as one more argument, which it ignores, as it ignores all arguments.
std::string encode_launch_message(const LaunchMessage& message);
// Splits at the first pair of NUL bytes, then the arguments at every NUL byte; a last argument after
// the program's that starts with kTokenField is the token. Nothing for text that is not valid UTF-8
// or that lacks the separator.
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes);

// This process's launch data: the working directory (empty when it cannot be determined), the
// arguments, and the token from XDG_ACTIVATION_TOKEN or else DESKTOP_STARTUP_ID, each turned into
// UTF-8 with U+FFFD for ill-formed bytes.
LaunchMessage current_launch(int argc, char** argv);

// The listening end owned by the running instance. The inode lets us remove the path at exit only
// while it is still our socket.
struct Listener {
    int fd = -1;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

struct Claim {
    enum class Kind {
        HandedOver, // a running instance of this user took the message; this launch ends
        Listening,  // this process is now the running instance
        Unguarded,  // run without single-instance protection
    };
    Kind kind = Kind::Unguarded;
    Listener listener;  // Listening
    std::string reason; // Unguarded: why, for a log line if the caller wants one
};

// Hands `message` to the running instance at `path`, or becomes it. A socket of another user is
// neither connected to nor removed: for this user there is then no running instance, and since the
// path is taken this launch runs unguarded. With `inheritable` the listening socket survives exec.
// Connecting and sending together take at most `deadline`; past it this launch runs unguarded.
Claim claim_or_hand_over(const std::string& path, std::string_view message, bool inheritable,
                         std::chrono::milliseconds deadline = kHandOverDeadline);
// The same over both paths: the running instance is looked for at `paths.own`, then at
// `paths.shared`, where only an instance of this user counts (a file or listener of another user
// there is passed over, never removed); without one, this process listens at `paths.own`.
Claim claim_or_hand_over(const SocketPaths& paths, std::string_view message, bool inheritable,
                         std::chrono::milliseconds deadline = kHandOverDeadline);

// Takes over a listening socket inherited from the entry executable, if `fd` is one bound at `path`.
std::optional<Listener> adopt_listener(int fd, const std::string& path);

// Whether the peer of a connection runs as our own user.
bool is_own_peer(int connection);

// One step of reading a launch message from a non-blocking connection: everything it holds now is
// added to `message`. Done when the peer has closed, Drop when the message passed kMaxMessageSize
// or the connection failed, More when the peer may still send.
enum class ReadStep { More, Done, Drop };
ReadStep read_available(int connection, std::string& message);

// Reads one launch message from an accepted connection: only from a peer of our own user, up to
// kMaxMessageSize bytes, until the peer closes, within `deadline`. Nothing when the message is to be
// dropped.
std::optional<std::string> receive_message(int connection,
                                           std::chrono::milliseconds deadline = kMessageDeadline);

// Removes the socket file if it is still the one we bound.
void remove_socket_file(const Listener& listener);

} // namespace varnok::instance
