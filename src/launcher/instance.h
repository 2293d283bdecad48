#pragma once

// The single-instance handshake between two launches, in plain POSIX so that the small entry
// executable can run it before any GUI library is loaded. The shell's single-instance service uses
// the same functions.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::instance {

// A launch message larger than this is dropped unread, so a peer cannot exhaust our memory.
inline constexpr size_t kMaxMessageSize = 1 << 20;

// The environment variable through which the entry executable hands the program its decision: the
// number of an inherited listening socket, or kUnguarded when the program runs without protection.
inline constexpr const char* kListenerFdVariable = "VARNOK_SI_FD";
inline constexpr std::string_view kUnguarded = "none";

// `dir` + the identifier with every '.' and '-' turned into '_' + "_si.sock".
std::string socket_path(std::string_view dir, std::string_view identifier);

struct LaunchMessage {
    std::string cwd;
    std::vector<std::string> args;
    bool operator==(const LaunchMessage&) const = default;
};

// Working directory, two NUL bytes, the arguments joined by single NUL bytes (none at the end).
std::string encode_launch_message(const LaunchMessage& message);
// Splits at the first pair of NUL bytes, then the arguments at every NUL byte. Nothing for text
// that is not valid UTF-8 or that lacks the separator.
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes);

// This process's launch data: the working directory (empty when it cannot be determined) and the
// arguments, each turned into UTF-8 with U+FFFD for ill-formed bytes.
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
Claim claim_or_hand_over(const std::string& path, std::string_view message, bool inheritable);

// Takes over a listening socket inherited from the entry executable, if `fd` is one bound at `path`.
std::optional<Listener> adopt_listener(int fd, const std::string& path);

// Reads one launch message from an accepted connection: only from a peer of our own user, up to
// kMaxMessageSize bytes, until the peer closes. Nothing when the message is to be dropped.
std::optional<std::string> receive_message(int connection);

// Removes the socket file if it is still the one we bound.
void remove_socket_file(const Listener& listener);

} // namespace varnok::instance
