#pragma once

// Test-side handles on the D-Bus peers: a child process that speaks JSON lines, and a private
// message bus for one test program.

#include "files.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnok::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Generous: the tests run on small, loaded machines.
inline constexpr std::chrono::milliseconds kPeerTimeout = 30s;

// A child process with its standard input and output as pipes. Output lines are kept in order; a line
// that is not JSON is kept as {"text": line}.
class PeerProcess {
  public:
    // Standard error stays the test's own; `env` entries replace or add to this process's environment.
    // Fails (nullptr) when the program cannot be started.
    static std::unique_ptr<PeerProcess> start(const std::vector<std::string>& argv,
                                              const std::map<std::string, std::string>& env = {});
    ~PeerProcess();

    pid_t pid() const { return m_pid; }
    void send(const Json& line);
    void close_input();

    // Waits for a line not yet taken that matches, and takes it. `pump` runs between looks (for
    // example to iterate the caller's main context).
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = kPeerTimeout,
                                 const std::function<void()>& pump = {});
    std::optional<Json> wait_event(std::string_view event, std::chrono::milliseconds timeout = kPeerTimeout,
                                   const std::function<void()>& pump = {});
    // Sends a command and waits for its reply; a missing reply is {"ok": false, "error": "no reply"}.
    Json request(Json command, std::chrono::milliseconds timeout = kPeerTimeout,
                 const std::function<void()>& pump = {});

    // Every line so far, taken or not.
    std::vector<Json> lines() const;
    // Lines with that "event" so far, taken or not.
    std::vector<Json> events(std::string_view event) const;

    // The exit status once the process has ended, or nothing at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPeerTimeout);
    // Ends the process (SIGTERM, then SIGKILL) and reaps it.
    void stop();

  private:
    PeerProcess() = default;
    void read_output();

    pid_t m_pid = -1;
    int m_input = -1, m_output = -1;
    std::thread m_reader;
    std::optional<int> m_status;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Json> m_lines;
    std::vector<bool> m_taken;
    bool m_eof = false;
    uint64_t m_next_seq = 1;
};

// A dbus-daemon of its own, without service activation (so no installed server starts behind a
// test's back). Sets DBUS_SESSION_BUS_ADDRESS for this process and the children it starts.
class PrivateBus {
  public:
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();
    const std::string& address() const { return m_address; }

  private:
    std::unique_ptr<PeerProcess> m_daemon; // ends before its folder goes
    varnok::test::TempFolder m_temp{{}, "varnok-bus"};
    const std::filesystem::path m_dir = m_temp.path();
    std::string m_address;
};

// A peer program built next to the tests (the directory comes from the build).
std::string peer_program(std::string_view name);

} // namespace varnok::testing
