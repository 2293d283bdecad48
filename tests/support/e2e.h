#pragma once

// End-to-end harness: runs the real program under a private display server, a private session bus
// and a private home, beside the development server that serves the test pages and collects their
// reports. The display is Xvfb with openbox, or with VARNOK_E2E_DISPLAY=wayland a headless Wayland
// compositor (sway, run as the unprivileged user varnok-e2e since it refuses root).
//
//   e2e::Session session({.dashboard = e2e::pages_dir() / "context"});
//   ASSERT_TRUE(session.ok()) << session.error();
//   ASSERT_TRUE(session.start_program()) ...;
//   auto line = session.wait_report_step("context");     // {"step": "context", ...} POSTed to /report
//
// Every process that links the harness runs, from before main, in a mount and a network namespace of
// its own: /tmp is a private tmpfs made by the tests' one helper (private_tmp.h: the source and build
// folders, and what the test runs, stay reachable where they lie under /tmp; a test whose /tmp would
// hide them fails saying so) and the loopback device is its own. So the development origin's fixed port, the
// single-instance socket in /tmp and the display's sockets belong to one test: tests run side by side
// (ctest -j) and beside other runs on the machine. It needs root (CI and scripts/test) or, for a
// developer, unprivileged user namespaces.
//
// With VARNOK_E2E_TEST_TIMEOUT (seconds, the test's CTest timeout; varnok_e2e_test sets it) a watchdog
// ends a test shortly before CTest would: it prints what the test was waiting for, the stacks of the
// program's threads and of the test's own, then stops the session's processes.

#include "files.h"
#include "result.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnok::e2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The built entry executable, the development server and the folder of the test pages.
std::filesystem::path program_path();
std::filesystem::path server_path();
std::filesystem::path pages_dir();

// Whether this run's sessions show the program on a headless Wayland compositor instead of Xvfb.
bool on_wayland();

// Why the process could not get its private /tmp and network; empty when it has them. A session
// fails with this error rather than run shared.
const std::string& isolation_error();

// Names what the test is waiting for while it lives (nested ones stack up). The harness's own waits
// carry one; a test's own long wait can too. The watchdog prints them.
class Waiting {
  public:
    explicit Waiting(std::string what);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
};

// An exclusive lock on something of the whole machine that no namespace makes private (the system's
// package database), held while it lives, against tests of every build folder.
class MachineLock {
  public:
    // Waits at most `timeout` for another holder.
    static Result<MachineLock> take(const std::string& name, std::chrono::milliseconds timeout);
    MachineLock(MachineLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    MachineLock& operator=(MachineLock&&) = delete;
    MachineLock(const MachineLock&) = delete;
    ~MachineLock();

  private:
    explicit MachineLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// A child process in a process group of its own; stopping it stops the whole group.
class Process {
  public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Standard output and error go to `log`. `pass_fd`, when given, becomes descriptor 3 of the child.
    static Result<Process> spawn(const std::vector<std::string>& argv, const Env& env,
                                 const std::filesystem::path& log, int pass_fd = -1);

    pid_t pid() const { return m_pid; }
    bool running();
    // The exit code (128 + signal for a signal), or nothing when it still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM to the group, then SIGKILL after `grace`. Returns the exit code when it was reaped.
    std::optional<int> stop(std::chrono::milliseconds grace = 5s);

  private:
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

struct CommandResult {
    int exit_code = -1; // -1: did not finish in time, or could not start
    std::string output; // standard output and error
};

struct ServerSpec {
    int port = 3000;
    std::filesystem::path dashboard; // served at /pishkhan (empty: the stand-in dashboard)
    std::filesystem::path pages;     // served at / (optional)
    std::vector<std::string> extra_args;
};

struct SessionOptions {
    // The first page of the program: the folder served at /pishkhan on the development origin.
    std::filesystem::path dashboard;
    // Static files served at / on the development origin (optional).
    std::filesystem::path pages;
    bool start_server = true;
    bool window_manager = false; // openbox, for closing and size hints (the compositor under Wayland)
    int screen_width = 1600, screen_height = 1000;
    Env extra_env; // added to the program's environment
};

class Session {
  public:
    explicit Session(SessionOptions options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // The private folder: home/, data/, config/, cache/, runtime/, logs and reports.
    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path home() const { return m_dir / "home"; }
    std::filesystem::path data_home() const { return m_dir / "data"; }
    // The X display (":1"), or the Wayland socket's path.
    std::string display() const { return m_display; }
    std::string bus_address() const { return m_bus_address; }
    // DISPLAY (or WAYLAND_DISPLAY, GDK_BACKEND and SWAYSOCK), the bus, HOME and the XDG folders, PATH
    // and a UTF-8 locale.
    Env env() const;

    // Another development server (another port, or the main one again after stop_servers).
    Status<> start_server(const ServerSpec& spec);
    void stop_servers();

    Status<> start_program(const std::vector<std::string>& args = {},
                           const std::filesystem::path& program = {});
    Process& program() { return m_program; }
    std::optional<int> wait_program_exit(std::chrono::milliseconds timeout = 60s);
    // The program's standard output and error so far.
    std::string program_log() const;

    // Every line the pages POSTed to /report of any server of the session, in order, parsed as JSON
    // (a line that is no JSON comes as a string).
    std::vector<nlohmann::json> reports() const;
    // Every line reported so far for this step, in order.
    std::vector<nlohmann::json> report_steps(const std::string& step) const;
    std::optional<nlohmann::json> wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds timeout = 90s) const;
    // The first report object whose "step" member is `step`.
    std::optional<nlohmann::json> wait_report_step(const std::string& step,
                                                   std::chrono::milliseconds timeout = 90s) const;

    // Runs a tool (xdotool, xwininfo, wmctrl, swaymsg …) in the session's environment.
    CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s) const;
    // The id of the first visible window with exactly this title: its X id, or the compositor's.
    std::optional<std::string> wait_window(const std::string& title,
                                           std::chrono::milliseconds timeout = 60s) const;
    // The ids of the windows with exactly this title (under X11 decimal window ids, nothing else). A
    // hidden window has none under Wayland, so there `only_visible` changes nothing.
    std::vector<std::string> windows(const std::string& title, bool only_visible) const;
    bool window_visible(const std::string& title) const { return !windows(title, true).empty(); }
    // Whether a context menu is open (X11 only), and waits until one is, or none is.
    bool menu_open() const;
    bool wait_menu(bool open, std::chrono::milliseconds timeout = 30s) const;
    // The window's inner size as the display server reports it.
    std::optional<std::pair<int, int>> window_size(const std::string& window_id) const;
    // Asks the window to close, as its close button does.
    bool close_window(const std::string& window_id) const;
    // Resizes the window as the user would.
    bool resize_window(const std::string& window_id, int width, int height) const;
    // Makes the window the active one and waits until the window manager (the compositor under
    // Wayland) says so; a failure says what was active instead.
    Status<> activate_window(const std::string& window_id) const;
    // Focuses the window and types keys in xdotool's notation ("ctrl+r", "F5", "Return"); under
    // Wayland through the compositor's virtual keyboard.
    CommandResult press_keys(const std::string& window_id, const std::string& keys) const;
    // Whether the compositor shows the window full screen.
    bool window_fullscreen(const std::string& window_id) const;
    // The application identifier the window carries: its app_id under Wayland, the class part of
    // WM_CLASS under X11; nothing when there is no such window.
    std::optional<std::string> window_app_id(const std::string& window_id) const;
    // The process that shows the window, as the display server knows it.
    std::optional<pid_t> window_pid(const std::string& window_id) const;
    Status<> screenshot(const std::filesystem::path& png) const;

    // Makes a stand-in desktop entry the default handler of each type (a MIME type such as
    // "text/csv", or "x-scheme-handler/https") in the private XDG folders, before the program starts.
    // Each file or address the desktop asks it to open is appended as a line to the returned file.
    Result<std::filesystem::path> install_stand_in_opener(const std::vector<std::string>& types) const;

  private:
    Status<> start_display();
    Status<> start_x();
    Status<> start_wayland();
    Status<> start_bus();
    Status<> start_window_manager();

    SessionOptions m_options;
    std::string m_error;
    std::filesystem::path m_dir;
    std::string m_display;
    std::string m_bus_address;
    std::string m_sway_socket; // the compositor's IPC socket under Wayland
    Process m_display_server, m_bus, m_window_manager, m_program;
    std::vector<Process> m_servers;
    std::vector<std::filesystem::path> m_report_files;
    int m_log_serial = 0;
};

// A whole file's bytes; empty when it cannot be read.
using test::read_file;

// WebKit's web content processes that descend from the program.
std::vector<pid_t> web_processes_of(pid_t program);

} // namespace varnok::e2e
