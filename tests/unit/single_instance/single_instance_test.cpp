// The single-instance handshake and service, in-process with a private socket folder per test.

#include "app/app.h"
#include "launcher/instance.h"
#include "services/single_instance.h"
#include "shell/headless/headless.h"

#include "files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace varnok::instance;
using varnok::shell::headless::HeadlessBackend;

// Folder and identifier together give the socket path. The fixtures build `m_path` from this
// constant, while the service gets only the folder and takes the identifier from the build
// configuration. The two must stay equal, or the service tests would look for a socket at a path
// nobody binds.
const std::string kIdentifier = "net.varnok.desktop";
// Serves as both user id and group id, for the child processes and for changing a file's owner. It
// has to differ from root's id, because the tests that use it run as root and need a second
// identity.
constexpr uid_t kOtherUid = 65534;

// ---- the message and the path ----

TEST(SocketPath, EntryExecutableUsesTheConfiguredIdentifier) {
    // The socket's name comes from the identifier, so two different identifiers would give two
    // paths, and a launch through one would miss an instance listening on the other.
    EXPECT_EQ(VARNOK_LAUNCHER_IDENTIFIER, varnok::config::build_config().identifier);
}

TEST(SocketPath, ReplacesDotsAndHyphens) {
    EXPECT_EQ(socket_path("/tmp/", "net.varnok.desktop"), "/tmp/net_varnok_desktop_si.sock");
    EXPECT_EQ(socket_path("/tmp/", "a-b.c-d"), "/tmp/a_b_c_d_si.sock");
    // A folder given without a trailing slash gets one, so "/run/x" and "/run/x/" name the same
    // socket. Only the identifier is rewritten; the folder's own characters stay.
    EXPECT_EQ(socket_path("/run/x", "net.varnok.desktop"), "/run/x/net_varnok_desktop_si.sock");
}

// The expected bytes use the `s` suffix because it keeps the length of the literal. Built from a
// plain character pointer, "/\0\0a" would end at its first NUL and leave just "/".
TEST(LaunchMessage, EncodesCwdTwoNulsAndArgumentsWithoutTrailingNul) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        LaunchMessage message;
        std::string bytes;
    };
    const Case cases[] = {
        {"program and an address",
         {"/home/u", {"/opt/v/bin/varnok-desktop", "https://varnok.net/x"}},
         "/home/u\0\0/opt/v/bin/varnok-desktop\0https://varnok.net/x"s},
        {"cwd unknown", {"", {"varnok-desktop"}}, "\0\0varnok-desktop"s},
        {"empty argument inside", {"/", {"a", "", "b"}}, "/\0\0a\0\0b"s},
        {"Persian text", {"/خانه", {"ورنوک"}}, "/خانه\0\0ورنوک"s},
        // The token follows as one more argument would, so an instance that knows no token reads a
        // launch message it accepts, with one more argument it ignores.
        {"activation token",
         {"/home/u", {"varnok-desktop", "https://varnok.net/x"}, "gnome-shell/Varnok/1234-5-host_TIME99"},
         "/home/u\0\0varnok-desktop\0https://varnok.net/x\0\x1e"
         "activation-token=gnome-shell/Varnok/1234-5-host_TIME99"s},
        {"activation token, program only", {"", {"varnok-desktop"}, "t"}, "\0\0varnok-desktop\0\x1e"
                                                                              "activation-token=t"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_launch_message(c.message), c.bytes);
        // Decoding must split at the first pair of NULs only. In "/\0\0a\0\0b" that pair ends the
        // folder "/", and the later pair encloses the empty argument, giving "a", "", "b". With an
        // unknown folder the pair stands at the very start.
        EXPECT_EQ(decode_launch_message(c.bytes), c.message);
    }
}

TEST(LaunchMessage, TokenFieldCountsOnlyAsTheLastArgumentAfterTheProgram) {
    using namespace std::string_literals;
    // The literal is split after \x1e because a hex escape takes in every hex digit that follows
    // it, and would swallow the "ac" of "activation".
    const std::string field = "\x1e"
                              "activation-token=t";
    // Alone it is the program's path, not a token; in the middle it is an argument.
    auto alone = decode_launch_message("/\0\0"s + field);
    // Neither message is refused: a token field in the wrong place stays an argument, with its
    // leading \x1e byte kept, and the token is left empty.
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->args, std::vector<std::string>{field});
    EXPECT_EQ(alone->activation_token, "");
    // The "x" after the field is what stops it from being the last argument, so the result is
    // three plain arguments.
    auto middle = decode_launch_message("/\0\0prog\0"s + field + "\0x"s);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->args, (std::vector<std::string>{"prog", field, "x"}));
    EXPECT_EQ(middle->activation_token, "");
}

TEST(LaunchMessage, DropsInvalidUtf8AndTextWithoutSeparator) {
    using namespace std::string_literals;
    // The first five entries have a valid folder and separator and go wrong only after "prog", so
    // nothing but the UTF-8 check can refuse them. The last two are valid text and fail for want
    // of the two NULs.
    const std::string dropped[] = {
        "/home\0\0prog\xff"s,             // stray byte
        "/home\0\0prog\xc0\xaf"s,         // overlong
        "/home\0\0prog\xed\xa0\x80"s,     // surrogate
        "/home\0\0prog\xf4\x90\x80\x80"s, // above U+10FFFF
        "/home\0\0prog\xe2\x82"s,         // cut short
        "/home\0prog"s,                   // no separator
        ""s,
    };
    for (const auto& bytes : dropped)
        EXPECT_FALSE(decode_launch_message(bytes)) << testing::PrintToString(bytes);
}

// A receiver refuses a whole message over one bad byte, so the sender repairs its own text first.
// The byte \xff becomes U+FFFD, three bytes in UTF-8, and the letters around it stay.
TEST(LaunchMessage, OwnLaunchIsUtf8WithReplacementCharacters) {
    // Split for the same reason as the token field: "b" is a hex digit and would be read as part
    // of the escape.
    std::string bad = "a\xff"
                      "b";
    char* argv[] = {bad.data(), nullptr};
    auto message = current_launch(1, argv);
    EXPECT_EQ(message.args, std::vector<std::string>{"a\xEF\xBF\xBD"
                                                     "b"});
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(message.cwd, cwd);
}

// Sets the variable for the scope (nullptr: unset), as it was afterwards.
class ScopedEnv {
  public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; the callers
    // pass literals.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The old value is copied before the change, because the pointer from `getenv` may no
        // longer hold once the variable is set or removed.
        if (const char* old = getenv(name))
            m_old = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // An empty `m_old` means that the variable did not exist, so it is removed again rather than
    // set to an empty string.
    ~ScopedEnv() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(LaunchMessage, OwnLaunchCarriesTheDesktopsToken) {
    struct Case {
        const char* activation_token;
        const char* startup_id;
        std::string expected;
    };
    // XDG_ACTIVATION_TOKEN wins when both are set, and an empty value counts as unset: "" with
    // "x11-id_TIME42" yields the latter. A token with bad bytes is repaired like an argument, not
    // thrown away.
    const Case cases[] = {
        {nullptr, nullptr, ""},
        {"wayland-token", nullptr, "wayland-token"},
        {nullptr, "x11-id_TIME42", "x11-id_TIME42"},
        {"wayland-token", "x11-id_TIME42", "wayland-token"},
        {"", "x11-id_TIME42", "x11-id_TIME42"},
        {"bad\xff", nullptr, "bad\xEF\xBF\xBD"},
    };
    char program[] = "varnok-desktop";
    char* argv[] = {program, nullptr};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.expected));
        // Both variables are set or removed in each case, so that a token from the desktop session
        // running the tests cannot slip into the result.
        ScopedEnv wayland("XDG_ACTIVATION_TOKEN", c.activation_token);
        ScopedEnv x11("DESKTOP_STARTUP_ID", c.startup_id);
        auto message = current_launch(1, argv);
        EXPECT_EQ(message.activation_token, c.expected);
        // Shows that the repaired token is also acceptable to the receiver: the case with \xff
        // would fail to decode if the raw byte had been sent.
        EXPECT_EQ(decode_launch_message(encode_launch_message(message)), message);
    }
}

// ---- the handshake ----

class SocketDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.empty());
        m_path = socket_path(m_dir.string(), kIdentifier);
    }
    void TearDown() override {
        // Each number here is closed once, at the end. A test that closes such a descriptor itself
        // must keep the number occupied, or this loop could close something else that was opened
        // under it.
        for (int fd : m_fds)
            close(fd);
    }
    // A listener won here is noted for `TearDown`, and the returned claim carries the same
    // descriptor, so the caller must not close it. A later claim on the same path meets this
    // listener as a running instance.
    Claim claim(std::string_view message = "cwd\0\0prog") {
        Claim claim = claim_or_hand_over(m_path, message, false);
        if (claim.kind == Claim::Kind::Listening)
            m_fds.push_back(claim.listener.fd);
        return claim;
    }
    // Accepts one connection and reads it as the running instance does.
    static std::future<std::optional<std::string>> receive_one(int listener) {
        // Runs on its own thread because the tests hand over from the current one, and a large
        // message cannot be sent in full until somebody reads. The future's destructor waits as
        // well, so a test that starts this must see to it that a connection arrives. Both a failed
        // accept and a refused message give `nullopt`.
        return std::async(std::launch::async, [listener]() -> std::optional<std::string> {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                return std::nullopt;
            auto message = receive_message(connection);
            close(connection);
            return message;
        });
    }
    // A socket file with nobody accepting on it, as a crashed instance leaves it.
    void leave_stale_socket() {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, m_path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing a bound Unix socket does not delete its file. As `listen` was never called, a
        // connection to what remains is refused, just as after a crash.
        close(fd);
    }
    // Connects and sends without any of the handshake's checks, as any peer could; false when the
    // connection is refused.
    static bool send_raw(const std::string& path, std::string_view message) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        // Only a failed connection gives false, so sending an empty message serves the tests as a
        // probe for whether anyone listens at the path.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return false;
        }
        // The listener may drop the connection before reading; that is not the sender's failure.
        (void)send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        // Closing the connection is also what marks the end of the message, which carries no
        // length of its own.
        close(fd);
        return true;
    }
    // A peer that connects and says nothing, held open until the test ends; -1 when refused.
    int connect_silent(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        m_fds.push_back(fd);
        return fd;
    }
    // Whether the other end has closed the connection (the peer has nothing else to read).
    static bool closed_by_listener(int fd) {
        char byte;
        // Zero bytes means the end of the stream. On a connection that is still open and quiet the
        // call does not wait but returns -1, so the answer is false.
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    // Tells whether the file at a path is still the same one rather than a new one with the same
    // name. Links are not followed, and a missing file gives 0.
    static ino_t inode(const std::string& path) {
        struct stat file {};
        return lstat(path.c_str(), &file) == 0 ? file.st_ino : 0;
    }

    // Must stay above `m_dir`, which is initialised from it: members are set up in the order of
    // their declaration.
    varnok::test::TempFolder m_temp;
    const std::filesystem::path m_dir = m_temp.path();
    std::string m_path;
    std::vector<int> m_fds;
};

using Handshake = SocketDir;

// The result is a pair, own path and shared path. A private folder gives its own path first and
// the one in /tmp second; with any doubt about the folder, the /tmp path moves to first place and
// the second stays empty. With mode 0700 the test folder is accepted, with 0710 it is not.
TEST_F(Handshake, OwnSocketIsInTheRuntimeFolderOnlyWhenNobodyElseMayEnterIt) {
    const std::string shared = "/tmp/net_varnok_desktop_si.sock";
    const std::string own = socket_path(m_dir.string(), kIdentifier);
    const auto file = m_dir / "file";
    std::ofstream(file) << "x";
    const auto link = m_dir / "link";
    std::filesystem::create_directory_symlink(m_dir, link);
    // The hundred letters, a slash and the 26 characters of the socket's name make 127 already,
    // above the 108 bytes Linux has for a socket address's path.
    const auto long_dir = m_dir / std::string(100, 'x');
    std::filesystem::create_directory(long_dir);
    // Made private, so that its length is the only ground for refusing it.
    ASSERT_EQ(chmod(long_dir.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::optional<std::string> runtime_dir;
        mode_t mode;
        SocketPaths expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, 0700, {shared, ""}},
        {"private folder", m_dir.string(), 0700, {own, shared}},
        {"a link to it", link.string(), 0700, {socket_path(link.string(), kIdentifier), shared}},
        {"group may enter", m_dir.string(), 0710, {shared, ""}},
        {"others may read", m_dir.string(), 0704, {shared, ""}},
        {"relative", "runtime", 0700, {shared, ""}},
        {"empty", "", 0700, {shared, ""}},
        {"missing", (m_dir / "missing").string(), 0700, {shared, ""}},
        {"a file", file.string(), 0700, {shared, ""}},
        {"too long for a socket", long_dir.string(), 0700, {shared, ""}},
        {"the shared folder itself", "/tmp", 0700, {shared, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode goes to the test's own folder, whichever folder the case names, so it matters
        // only where the case points at that folder or at the link to it.
        ASSERT_EQ(chmod(m_dir.c_str(), c.mode), 0);
        EXPECT_EQ(socket_paths(kIdentifier, c.runtime_dir ? c.runtime_dir->c_str() : nullptr), c.expected);
    }
    ASSERT_EQ(chmod(m_dir.c_str(), 0700), 0);
}

// The shared path of these tests: a second folder standing for /tmp.
class TwoFolders : public SocketDir {
  protected:
    void SetUp() override {
        SocketDir::SetUp();
        std::filesystem::create_directory(m_dir / "shared");
        // Anyone may write here and the sticky bit is set, as is usual for /tmp.
        chmod((m_dir / "shared").c_str(), 01777);
        // Own path first, shared path second; the handshake asks them in that order.
        m_paths = {m_path, socket_path((m_dir / "shared").string(), kIdentifier)};
    }
    Claim claim_both(std::string_view message = "cwd\0\0prog") {
        Claim claim = claim_or_hand_over(m_paths, message, false);
        if (claim.kind == Claim::Kind::Listening)
            m_fds.push_back(claim.listener.fd);
        return claim;
    }
    SocketPaths m_paths;
};

TEST_F(TwoFolders, OlderInstanceInTheSharedFolderIsFound) {
    // Claims the shared path alone, as an instance does that knows of no other.
    Claim older = claim_or_hand_over(m_paths.shared, "", false);
    ASSERT_EQ(older.kind, Claim::Kind::Listening);
    m_fds.push_back(older.listener.fd);
    // Started before the launch, which hands its message over on this thread and needs someone
    // else to read it.
    auto received = receive_one(older.listener.fd);
    using namespace std::string_literals;
    const std::string message = "/home/u\0\0varnok-desktop"s;
    EXPECT_EQ(claim_both(message).kind, Claim::Kind::HandedOver);
    EXPECT_EQ(received.get(), message);
    EXPECT_FALSE(std::filesystem::exists(m_paths.own)) << "the launch listens beside the older instance";
}

TEST_F(TwoFolders, OwnFolderComesFirstAndTheSharedOneIsNeverTaken) {
    // Nothing anywhere: this launch listens in its own folder; a leftover in the shared one stays.
    const std::string leftover = m_path;
    // `leave_stale_socket` binds at `m_path`, so the member points to the shared path for that one
    // call and is put back afterwards. Without the last step the rest of the test would use the
    // wrong folder.
    m_path = m_paths.shared;
    leave_stale_socket();
    m_path = leftover;
    const ino_t stale = inode(m_paths.shared);
    auto first = claim_both();
    ASSERT_EQ(first.kind, Claim::Kind::Listening) << first.reason;
    EXPECT_EQ(first.listener.path, m_paths.own);
    // An unchanged inode shows that the leftover was neither deleted nor bound anew, although
    // nobody was listening on it.
    EXPECT_EQ(inode(m_paths.shared), stale);

    // With an instance in the own folder, the shared one is not asked.
    Claim older = claim_or_hand_over(m_paths.shared, "", false);
    // Now both folders have a live listener. Only the one in the own folder is being read, so the
    // message turning up there proves which was asked first.
    ASSERT_EQ(older.kind, Claim::Kind::Listening);
    m_fds.push_back(older.listener.fd);
    auto received = receive_one(first.listener.fd);
    // The length is given explicitly because the text contains NULs and would otherwise end after
    // the slash.
    EXPECT_EQ(claim_both(std::string("/\0\0x", 4)).kind, Claim::Kind::HandedOver);
    EXPECT_EQ(received.get(), std::string("/\0\0x", 4));
}

TEST_F(Handshake, FirstLaunchListensAndSecondHandsOverItsMessage) {
    auto first = claim();
    ASSERT_EQ(first.kind, Claim::Kind::Listening) << first.reason;
    EXPECT_EQ(first.listener.path, m_path);
    auto received = receive_one(first.listener.fd);

    using namespace std::string_literals;
    const std::string message = "/home/u\0\0varnok-desktop\0https://varnok.net/"s;
    EXPECT_EQ(claim_or_hand_over(m_path, message, false).kind, Claim::Kind::HandedOver);
    EXPECT_EQ(received.get(), message);
}

TEST_F(Handshake, LeftoversOfACrashedInstanceAreTakenOver) {
    leave_stale_socket();
    ASSERT_FALSE(send_raw(m_path, "")) << "nobody accepts on a stale socket";
    auto claimed = claim();
    ASSERT_EQ(claimed.kind, Claim::Kind::Listening) << claimed.reason;
    EXPECT_TRUE(send_raw(m_path, ""));

    // Any other file of ours left at the path goes too.
    remove_socket_file(claimed.listener);
    std::ofstream(m_path) << "left over";
    // The earlier listener is still open but has no file any more, so this claim meets only the
    // ordinary file and puts a socket in its place.
    EXPECT_EQ(claim().kind, Claim::Kind::Listening);
}

TEST_F(Handshake, UnusablePathRunsUnguarded) {
    // A folder that does not exist and a name of 120 characters both make binding impossible. The
    // launch is then told to run without the single-instance guard instead of failing.
    EXPECT_EQ(claim_or_hand_over((m_dir / "missing" / "x.sock").string(), "", false).kind,
              Claim::Kind::Unguarded);
    EXPECT_EQ(claim_or_hand_over(m_dir.string() + "/" + std::string(120, 'x'), "", false).kind,
              Claim::Kind::Unguarded);
}

TEST_F(Handshake, RemovesOnlyItsOwnSocketFile) {
    auto first = claim();
    ASSERT_EQ(first.kind, Claim::Kind::Listening);
    // Someone replaced the file meanwhile: it is not ours to remove.
    unlink(m_path.c_str());
    // The path is the same as the listener's, but the file is not, so a removal that went by the
    // path alone would delete a stranger's file.
    std::ofstream(m_path) << "another";
    remove_socket_file(first.listener);
    EXPECT_TRUE(std::filesystem::exists(m_path));
    unlink(m_path.c_str());

    auto second = claim();
    ASSERT_EQ(second.kind, Claim::Kind::Listening);
    remove_socket_file(second.listener);
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(Handshake, MessagesAreBoundedInSize) {
    auto first = claim();
    ASSERT_EQ(first.kind, Claim::Kind::Listening);
    // The limit is inclusive: a message of exactly `kMaxMessageSize` bytes arrives whole, and one
    // more byte makes the receiver drop all of it rather than cut it short.
    std::string largest(kMaxMessageSize, 'a');
    auto received = receive_one(first.listener.fd);
    EXPECT_EQ(claim_or_hand_over(m_path, largest, false).kind, Claim::Kind::HandedOver);
    EXPECT_EQ(received.get(), largest);

    received = receive_one(first.listener.fd);
    // The listener stops reading, so the sender may or may not see its write fail.
    (void)claim_or_hand_over(m_path, largest + "a", false);
    EXPECT_EQ(received.get(), std::nullopt);
}

TEST_F(Handshake, ListenerThatTakesNothingEndsTheLaunchUnguardedInTime) {
    struct Case {
        const char* name;
        // Makes the running instance unresponsive; the returned action frees a launch that would
        // otherwise wait for good.
        std::function<std::function<void()>(const Claim&)> stall;
    };
    const Case cases[] = {
        {"never accepts, queue full",
         [&](const Claim& running) -> std::function<void()> {
             // A queue of zero still holds one connection; the next has to wait.
             EXPECT_EQ(listen(running.listener.fd, 0), 0);
             EXPECT_GE(connect_silent(m_path), 0);
             // Closing the listener (its number stays taken) refuses whoever waits.
             return [fd = running.listener.fd] {
                 // `dup2` closes the listener and puts /dev/null under its number in one step.
                 // `m_fds` still holds that number, so `TearDown` closes the placeholder and not
                 // some later descriptor that happened to get it.
                 int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
                 dup2(nothing, fd);
                 close(nothing);
             };
         }},
        {"accepts, never reads",
         [&](const Claim& running) -> std::function<void()> {
             // Kept behind a shared pointer because a `std::function` must be copyable and a
             // future is not.
             auto accepted = std::make_shared<std::future<int>>(std::async(
                 std::launch::async, [fd = running.listener.fd] { return accept(fd, nullptr, nullptr); }));
             return [this, accepted] {
                 int connection = accepted->get();
                 m_fds.push_back(connection);
                 // Wakes a sender blocked on a full buffer: its write fails and the launch can
                 // return.
                 shutdown(connection, SHUT_RDWR);
             };
         }},
    };
    // Larger than the socket's buffers, so it cannot be sent without the other end reading.
    const std::string message = std::string("/\0\0", 3) + std::string(kMaxMessageSize - 3, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto running = claim();
        ASSERT_EQ(running.kind, Claim::Kind::Listening);
        auto loosen = c.stall(running);
        auto launch = std::async(std::launch::async, [&] {
            // The launch's own limit is 300 ms. The 30 seconds below only have to tell a slow
            // machine from a launch that never ends.
            return claim_or_hand_over(m_path, message, false, std::chrono::milliseconds(300));
        });
        bool ended = launch.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the launch still waits for the running instance";
        // Must come before `get`, which would otherwise wait forever for a launch that ignores its
        // limit. The expectation above does not stop the test, so this is reached in that case
        // too.
        loosen();
        auto outcome = launch.get();
        EXPECT_EQ(outcome.kind, Claim::Kind::Unguarded);
        // Several failures lead to an unguarded run; the reason's text shows that it was the time
        // limit and not, say, a path that could not be used.
        EXPECT_NE(outcome.reason.find("in time"), std::string::npos) << outcome.reason;
        if (outcome.kind == Claim::Kind::Listening)
            m_fds.push_back(outcome.listener.fd);
        remove_socket_file(running.listener);
    }
}

// ---- other users (needs root to act as another user) ----

class OtherUser : public SocketDir {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "acting as another user needs root";
        SocketDir::SetUp();
        // Another user must reach the folder and the socket.
        chmod(m_dir.c_str(), 0777);
    }
    // Runs `body` in a child process as the other user; returns its exit code.
    template <class Body> static pid_t as_other_user(Body body) {
        pid_t child = fork();
        if (child == 0) {
            // The group goes first, because after `setuid` the process no longer has the right to
            // change it. Exit code 90 sets a failed switch apart from the codes of the test
            // bodies.
            if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0)
                _exit(90);
            // Leaves with `_exit`, so that the child runs no destructors or exit handlers
            // belonging to the test program it was copied from.
            _exit(body());
        }
        // The caller gets the process id and can go on beside the child; `wait_for` collects the
        // exit code later.
        return child;
    }
    static int wait_for(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        // A child killed by a signal gives -1, which none of the bodies return.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(OtherUser, StaleSocketOfAnotherUserIsNeitherUsedNorRemoved) {
    leave_stale_socket();
    // The file differs from that of the crashed-instance test only in its owner, and that alone
    // turns a takeover into an unguarded run.
    ASSERT_EQ(chown(m_path.c_str(), kOtherUid, kOtherUid), 0);
    ino_t theirs = inode(m_path);
    auto claimed = claim();
    EXPECT_EQ(claimed.kind, Claim::Kind::Unguarded);
    EXPECT_EQ(inode(m_path), theirs);
}

TEST_F(OtherUser, ListenerOfAnotherUserGetsNoMessage) {
    // The child writes to `ready` once it is listening. Without that wait the parent could claim
    // the path first and become the listener itself.
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = as_other_user([&] {
        Claim theirs = claim_or_hand_over(m_path, "", false);
        if (theirs.kind != Claim::Kind::Listening)
            return 1;
        char go = 0;
        (void)!write(ready[1], &go, 1);
        // Reports how many bytes each connection brought, until told to stop.
        for (;;) {
            int connection = accept(theirs.listener.fd, nullptr, nullptr);
            if (connection < 0)
                return 2;
            char buffer[256];
            ssize_t total = 0, got;
            while ((got = read(connection, buffer, sizeof buffer)) > 0)
                total += got;
            close(connection);
            std::string line = std::to_string(total) + "\n";
            (void)!write(report[1], line.data(), line.size());
            if (total == 4) // "stop"
                return 0;
        }
    });
    char go;
    ASSERT_EQ(read(ready[0], &go, 1), 1);

    // Their socket file: not even connected to.
    EXPECT_EQ(claim().kind, Claim::Kind::Unguarded);
    // The file looks like ours, but the listener's credentials are theirs: connected, nothing sent.
    ASSERT_EQ(chown(m_path.c_str(), 0, 0), 0);
    // The file's owner now passes, so the launch connects and learns from the connection whose
    // listener it is. It leaves without sending, which the child counts as a connection of 0
    // bytes.
    EXPECT_EQ(claim().kind, Claim::Kind::Unguarded);
    EXPECT_TRUE(std::filesystem::exists(m_path));

    // Lets the child end.
    ASSERT_TRUE(send_raw(m_path, "stop"));
    // Waiting first means that both of the child's lines are in the pipe, so one read gets them.
    EXPECT_EQ(wait_for(child), 0);
    char buffer[64] = {};
    ssize_t got = read(report[0], buffer, sizeof buffer - 1);
    // The first claim left no line because it never connected, the second brought 0 bytes, and
    // "stop" brought 4.
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "0\n4\n");
    for (int p : {ready[0], ready[1], report[0], report[1]})
        close(p);
}

// Another user occupying the shared path, with a file or a listener, switches off no one's protection.
TEST_F(OtherUser, AnotherUsersSocketInTheSharedFolderIsPassedOver) {
    // Here `m_path` plays the shared path, where the other user sits, and a subfolder plays the
    // own one.
    const SocketPaths paths{socket_path((m_dir / "own").string(), kIdentifier), m_path};
    std::filesystem::create_directory(m_dir / "own");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = as_other_user([&] {
        Claim theirs = claim_or_hand_over(m_path, "", false);
        if (theirs.kind != Claim::Kind::Listening)
            return 1;
        char go = 0;
        (void)!write(ready[1], &go, 1);
        // Holds the socket until told to stop; any other message fails.
        for (;;) {
            int connection = accept(theirs.listener.fd, nullptr, nullptr);
            if (connection < 0)
                return 2;
            std::string got;
            char buffer[256];
            ssize_t n;
            while ((n = read(connection, buffer, sizeof buffer)) > 0)
                got.append(buffer, size_t(n));
            close(connection);
            if (got == "stop")
                return 0;
            // An empty connection is allowed, since in the second round the launch has to connect
            // before it can see whose listener it is. Any bytes other than "stop" end the child
            // with 3.
            if (!got.empty())
                return 3;
        }
    });
    char go;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    // The first round is settled by the file's owner, the second by the listener's credentials.
    // Both must end with this launch listening in its own folder, not running unguarded.
    for (bool file_looks_ours : {false, true}) {
        SCOPED_TRACE(file_looks_ours);
        if (file_looks_ours) {
            ASSERT_EQ(chown(m_path.c_str(), 0, 0), 0);
        }
        Claim claimed = claim_or_hand_over(paths, std::string("/\0\0x", 4), false);
        ASSERT_EQ(claimed.kind, Claim::Kind::Listening) << claimed.reason;
        EXPECT_EQ(claimed.listener.path, paths.own);
        remove_socket_file(claimed.listener);
        // Closed at once instead of being left to `TearDown`: the second round would otherwise
        // find the first round's listener and hand over to it.
        close(claimed.listener.fd);
    }
    ASSERT_TRUE(send_raw(m_path, "stop"));
    EXPECT_EQ(wait_for(child), 0) << "the other user's listener got a message";
    close(ready[0]);
    close(ready[1]);
}

TEST_F(OtherUser, MessageFromAnotherUserIsDropped) {
    auto first = claim();
    ASSERT_EQ(first.kind, Claim::Kind::Listening);
    // Lets the other user connect, so that the refusal comes from the check of the sender and not
    // from the file's permissions. The child's exit code 0 confirms that it did connect.
    chmod(m_path.c_str(), 0777);
    auto received = receive_one(first.listener.fd);
    pid_t child = as_other_user([&] { return send_raw(m_path, std::string_view("/\0\0x", 4)) ? 0 : 1; });
    EXPECT_EQ(wait_for(child), 0);
    EXPECT_EQ(received.get(), std::nullopt);
}

// ---- the service ----

class Service : public SocketDir {
  protected:
    struct Launch {
        std::vector<std::string> args;
        std::string cwd;
        std::thread::id thread;
        std::vector<std::string> tokens_before; // the tokens the shell had when the handler ran
    };

    void TearDown() override {
        // The handler captures the fixture, so the service is told to end before the fixture's
        // members go. A test may have called `exit` already, so a second call has to be harmless;
        // tests that start no service leave `m_app` empty.
        if (m_app)
            if (auto* plugin = m_app->service<varnok::services::SingleInstanceService>())
                plugin->exit(*m_app);
        SocketDir::TearDown();
    }

    // The service claims its socket while the shell is built, so whatever it should find, such as
    // the listener variable, must be in place before this call. The handler holds the backend by
    // plain pointer, and `m_backend` keeps that object alive.
    varnok::services::SingleInstanceService& start_service() {
        auto backend = std::make_shared<HeadlessBackend>();
        varnok::shell::Builder builder(backend);
        builder.service(std::make_unique<varnok::services::SingleInstanceService>(
            [this, headless = backend.get()](varnok::shell::Shell&, std::vector<std::string> args,
                                             std::string cwd) {
                auto tokens = headless->activation_tokens();
                std::lock_guard guard(m_lock);
                m_launches.push_back({std::move(args), std::move(cwd), std::this_thread::get_id(), tokens});
                m_arrived.notify_all();
            },
            m_dir.string() + "/"));
        auto app = varnok::build_shell(builder, varnok::config::build_config());
        EXPECT_TRUE(app);
        m_app = *app;
        m_backend = backend;
        return *m_app->service<varnok::services::SingleInstanceService>();
    }

    std::optional<Launch> next_launch() {
        std::unique_lock guard(m_lock);
        // The condition is checked before waiting, so a launch that arrived earlier is not missed.
        // Launches come out in order of arrival, and 30 seconds without one gives `nullopt`.
        if (!m_arrived.wait_for(guard, std::chrono::seconds(30), [&] { return !m_launches.empty(); }))
            return std::nullopt;
        Launch launch = m_launches.front();
        m_launches.erase(m_launches.begin());
        return launch;
    }

    std::optional<varnok::shell::Shell> m_app;
    std::shared_ptr<HeadlessBackend> m_backend;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Launch> m_launches;
};

TEST_F(Service, CallsTheHandlerOnTheListenerThreadAndDropsInvalidText) {
    auto& plugin = start_service();
    ASSERT_TRUE(plugin.listening());
    ASSERT_TRUE(std::filesystem::exists(m_path));

    using namespace std::string_literals;
    // Handed over means only that the bytes were taken. The text is decoded in the running
    // instance, so the sender gets the same answer for a message that is then dropped.
    ASSERT_EQ(claim_or_hand_over(m_path, "/home\0\0prog\xff"s, false).kind, Claim::Kind::HandedOver);
    ASSERT_EQ(claim_or_hand_over(m_path, "/home/u\0\0varnok-desktop\0varnok://x"s, false).kind,
              Claim::Kind::HandedOver);
    auto launch = next_launch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, (std::vector<std::string>{"varnok-desktop", "varnok://x"}));
    EXPECT_EQ(launch->cwd, "/home/u");
    EXPECT_NE(launch->thread, std::this_thread::get_id());
    // The listener's thread may still be adding launches, so even this look at the list needs the
    // lock.
    std::lock_guard guard(m_lock);
    EXPECT_TRUE(m_launches.empty()) << "the invalid message reached the handler";
}

TEST_F(Service, LaunchTokenReachesTheShellBeforeTheHandler) {
    start_service();
    ASSERT_EQ(claim_or_hand_over(m_path, encode_launch_message({"/", {"varnok-desktop"}, "token-1"}), false).kind,
              Claim::Kind::HandedOver);
    ASSERT_EQ(claim_or_hand_over(m_path, encode_launch_message({"/", {"varnok-desktop"}}), false).kind,
              Claim::Kind::HandedOver);
    auto launch = next_launch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, std::vector<std::string>{"varnok-desktop"}) << "the token is no argument";
    EXPECT_EQ(launch->tokens_before, std::vector<std::string>{"token-1"});
    // The second launch carries no token. Waiting for its handler makes sure that it has been
    // dealt with before the list is checked for a token it should not have added.
    ASSERT_TRUE(next_launch());
    EXPECT_EQ(m_backend->activation_tokens(), std::vector<std::string>{"token-1"});
}

TEST_F(Service, SilentPeersHoldUpNoSecondLaunch) {
    auto& plugin = start_service();
    ASSERT_TRUE(plugin.listening());

    // More silent peers than the listener reads at once, then one that sends its message in pieces.
    std::vector<int> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(connect_silent(m_path));
        ASSERT_GE(silent.back(), 0);
    }
    using namespace std::string_literals;
    int slow = connect_silent(m_path);
    ASSERT_GE(slow, 0);
    // The first piece is "/slow" and one NUL, the second starts with the other NUL. The separator
    // is therefore cut in half, and the listener has to join the pieces before it decodes them.
    ASSERT_EQ(send(slow, "/slow\0", 6, MSG_NOSIGNAL), 6);

    ASSERT_EQ(claim_or_hand_over(m_path, "/home/u\0\0varnok-desktop"s, false).kind, Claim::Kind::HandedOver);
    auto launch = next_launch();
    ASSERT_TRUE(launch) << "a silent peer held the launch up";
    EXPECT_EQ(launch->cwd, "/home/u");
    // Delivered while the latest silent peer still had time to speak.
    EXPECT_FALSE(closed_by_listener(silent.back()));

    ASSERT_EQ(send(slow, "\0varnok-desktop", 15, MSG_NOSIGNAL), 15);
    // Ends the message but keeps the descriptor open, so that `TearDown` can close it like the
    // others.
    shutdown(slow, SHUT_WR);
    launch = next_launch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->cwd, "/slow");

    // Those that never speak are let go.
    for (int fd : silent) {
        // The end of a stream also counts as readable, so `poll` returns as soon as the listener
        // hangs up.
        pollfd entry{fd, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 30'000), 1);
        EXPECT_TRUE(closed_by_listener(fd));
    }
}

TEST_F(Service, ExitRemovesTheSocketAndEndsTheListenerSoTheNextLaunchTakesOver) {
    // Linux shows one entry in this folder for each thread of the process.
    auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    // A sanitizer starts a helper thread of its own with the first thread; let it start before counting.
    std::thread([] {}).join();
    const auto before = threads();
    auto& plugin = start_service();
    plugin.exit(*m_app);
    EXPECT_FALSE(plugin.listening());
    EXPECT_FALSE(std::filesystem::exists(m_path));
    // The thread may outlast the call to `exit` by a little, so its end is awaited in steps of 100
    // ms, 30 seconds at most.
    for (int i = 0; i < 300 && threads() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(threads(), before) << "the listener still runs";
    EXPECT_EQ(claim().kind, Claim::Kind::Listening);
}

TEST_F(Service, SecondInstanceHandsOverItsOwnLaunchAndEndsWithZero) {
    // The running instance, before any thread exists, so that the child can be forked safely.
    auto first = claim();
    ASSERT_EQ(first.kind, Claim::Kind::Listening);
    pid_t child = fork();
    if (child == 0) {
        // The child got a copy of the listener through the fork. Once it is closed, the child has
        // only the socket's path to go by, as a real second launch would.
        close(first.listener.fd);
        auto backend = std::make_shared<HeadlessBackend>();
        bool built = false;
        // The driver runs inside the shell's loop, so the flag is set only if the launch carried
        // on instead of handing over.
        backend->set_driver([&](HeadlessBackend&) { built = true; });
        varnok::RunOptions options;
        options.single_instance_dir = m_dir.string() + "/";
        int code = varnok::run(backend, options).exit_code;
        _exit(built ? 3 : code); // 3: start-up went on, the hand-over did not happen
    }
    // The reading thread starts after the fork, which keeps the process single-threaded at the
    // moment it is copied.
    auto received = receive_one(first.listener.fd).get();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_TRUE(received);
    auto message = decode_launch_message(*received);
    ASSERT_TRUE(message);
    const std::string cmdline = varnok::test::read_file("/proc/self/cmdline");
    ASSERT_FALSE(message->args.empty());
    // A forked child shares the command line of its parent, so the program's path in the message
    // must equal the first entry here, up to its NUL.
    EXPECT_EQ(message->args[0], cmdline.substr(0, cmdline.find('\0')));
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(message->cwd, cwd);
}

TEST_F(Service, TakesOverTheListenerOfTheEntryExecutable) {
    // The descriptor is not noted in `m_fds`, because the service takes it over and closes it.
    // Inheritable means that it would survive the start of another program, which is how the entry
    // executable passes it on.
    Claim entry = claim_or_hand_over(m_path, "", /*inheritable=*/true);
    ASSERT_EQ(entry.kind, Claim::Kind::Listening);
    ino_t bound = inode(m_path);
    setenv(kListenerFdVariable, std::to_string(entry.listener.fd).c_str(), 1);

    auto& plugin = start_service();
    EXPECT_TRUE(plugin.listening());
    EXPECT_EQ(getenv(kListenerFdVariable), nullptr) << "programs we start must not see it";
    EXPECT_EQ(inode(m_path), bound) << "the socket was bound again";
    // After the takeover the mark is set again, so that programs started later do not hold the
    // socket open.
    EXPECT_TRUE(fcntl(entry.listener.fd, F_GETFD) & FD_CLOEXEC);

    using namespace std::string_literals;
    ASSERT_EQ(claim_or_hand_over(m_path, "/\0\0varnok-desktop"s, false).kind, Claim::Kind::HandedOver);
    auto launch = next_launch();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, std::vector<std::string>{"varnok-desktop"});
}

TEST_F(Service, EntryExecutableDecisionToRunUnguardedIsKept) {
    // The word stands in place of a descriptor number. The service must not try the path again,
    // although it is free here and a claim would succeed.
    setenv(kListenerFdVariable, "none", 1);
    auto& plugin = start_service();
    EXPECT_FALSE(plugin.listening());
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_EQ(getenv(kListenerFdVariable), nullptr);
}

TEST_F(Service, InheritedSocketForAnotherPathIsNotTaken) {
    Claim elsewhere = claim_or_hand_over((m_dir / "other.sock").string(), "", true);
    ASSERT_EQ(elsewhere.kind, Claim::Kind::Listening);
    // The number is valid and the socket does listen, but at another path, where no launch would
    // look. The service has to compare the path before accepting it.
    setenv(kListenerFdVariable, std::to_string(elsewhere.listener.fd).c_str(), 1);
    auto& plugin = start_service();
    EXPECT_TRUE(plugin.listening());
    EXPECT_TRUE(std::filesystem::exists(m_path)) << "bound its own socket";
    // The test holds no second descriptor for this listener, so a refused connection shows that
    // the service closed it.
    EXPECT_FALSE(send_raw((m_dir / "other.sock").string(), "")) << "the stray listener was left open";
}

TEST_F(Service, ReactivationByTheDesktopIsASecondLaunchWithoutArguments) {
    start_service();
    // While the program runs: a task that starts once it has ended finds no shell to hand the launch.
    m_backend->set_driver([](HeadlessBackend& running) {
        running.core()->run_event(varnok::shell::RunEvent{.kind = varnok::shell::RunEvent::Kind::Reopen});
        running.run_until_idle();
    });
    m_app->core().run([](varnok::shell::Shell&, const varnok::shell::RunEvent&) {});
    auto launch = next_launch();
    ASSERT_TRUE(launch) << "the handler was not called";
    EXPECT_EQ(launch->args, std::vector<std::string>{});
    // The folder is unknown and even the program's name is missing, so a handler cannot count on a
    // first argument.
    EXPECT_EQ(launch->cwd, "");
    EXPECT_NE(launch->thread, std::this_thread::get_id());
}

} // namespace
