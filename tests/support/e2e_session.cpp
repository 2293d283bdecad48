// A session: its folder, the development servers, the program and the pages' reports.

#include "e2e.h"
#include "e2e_internal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#ifndef VARNOK_E2E_PROGRAM
#error "VARNOK_E2E_PROGRAM must name the built program"
#endif
#ifndef VARNOK_E2E_SERVER
#error "VARNOK_E2E_SERVER must name the built development server"
#endif
#ifndef VARNOK_E2E_PAGES
#error "VARNOK_E2E_PAGES must name the folder of the test pages"
#endif

namespace varnok::e2e {

using namespace internal;

fs::path program_path() {
    return VARNOK_E2E_PROGRAM;
}
fs::path server_path() {
    return VARNOK_E2E_SERVER;
}
fs::path pages_dir() {
    return VARNOK_E2E_PAGES;
}

bool on_wayland() {
    // Anything but exactly "wayland", an unset variable included, means an X display.
    const char* display = std::getenv("VARNOK_E2E_DISPLAY");
    return display != nullptr && std::string(display) == "wayland";
}

// Starts the parts in the order in which they need each other. The first failure is stored in
// m_error and ends the setup; the destructor then takes down whatever was already started.
Session::Session(SessionOptions options) : m_options(std::move(options)) {
    // Without its own namespaces the session would use the machine's /tmp and ports, so nothing is
    // created or started.
    if (!isolation_error().empty()) {
        m_error = isolation_error();
        return;
    }
    char dir_template[] = "/tmp/varnok-e2e-XXXXXX";
    if (!mkdtemp(dir_template)) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_dir = dir_template;
    for (const char* sub : {"home", "data", "config", "cache", "runtime"})
        fs::create_directories(m_dir / sub);
    // The runtime folder has to be closed to other users, as the XDG base directory rules demand
    // of XDG_RUNTIME_DIR.
    fs::permissions(m_dir / "runtime", fs::perms::owner_all);

    if (auto s = start_display(); !s) {
        m_error = s.error();
        return;
    }
    if (auto s = start_bus(); !s) {
        m_error = s.error();
        return;
    }
    // The window manager is started for an X display only.
    if (m_options.window_manager && !on_wayland()) {
        if (auto s = start_window_manager(); !s) {
            m_error = s.error();
            return;
        }
    }
    if (m_options.start_server) {
        if (auto s = start_server({3000, m_options.dashboard, m_options.pages, {}}); !s) {
            m_error = s.error();
            return;
        }
    }
}

Session::~Session() {
    // Clients go before what they depend on: the program before its servers, the bus and display
    // last. Strays are looked for only after that, and the folder is removed when none of them
    // should still write to it.
    m_program.stop();
    stop_servers();
    m_window_manager.stop();
    m_bus.stop();
    m_display_server.stop();
    if (!m_dir.empty())
        kill_session_strays(home());
    if (m_dir.empty())
        return;
    std::error_code ignored;
    if (std::getenv("VARNOK_E2E_KEEP") != nullptr && host_tmp_fd() >= 0) {
        // The private /tmp goes with the process: the folder is copied to the machine's /tmp.
        const fs::path kept = "/proc/self/fd/" + std::to_string(host_tmp_fd()) + "/" + m_dir.filename().string();
        std::error_code error;
        // Links are copied as links, so what they point to is not pulled into the kept folder. An
        // error does not stop the cleanup; it is only added to the message.
        fs::copy(m_dir, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        std::cerr << "the session's folder is kept in " << (fs::path("/tmp") / m_dir.filename()).string()
                  << (error ? " (in part: " + error.message() + ")" : "") << std::endl;
    }
    fs::remove_all(m_dir, ignored);
}

Env Session::env() const {
    // Built from nothing rather than from the harness's own environment, so settings of the user's
    // desktop do not reach the children. The folders all point into the session.
    Env env;
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = home().string();
    env["XDG_DATA_HOME"] = data_home().string();
    env["XDG_CONFIG_HOME"] = (m_dir / "config").string();
    env["XDG_CACHE_HOME"] = (m_dir / "cache").string();
    env["XDG_RUNTIME_DIR"] = (m_dir / "runtime").string();
    env["LANG"] = "C.UTF-8";
    // The accessibility bus would start a second bus of its own for every run.
    env["NO_AT_BRIDGE"] = "1";
    // The display and bus entries appear only once their values are known, so a process started
    // earlier in the constructor gets an environment without them.
    if (!m_display.empty() && on_wayland()) {
        env["WAYLAND_DISPLAY"] = m_display;
        env["GDK_BACKEND"] = "wayland";
        env["SWAYSOCK"] = m_sway_socket;
    } else if (!m_display.empty()) {
        env["DISPLAY"] = m_display;
    }
    if (!m_bus_address.empty())
        env["DBUS_SESSION_BUS_ADDRESS"] = m_bus_address;
    return env;
}

namespace {

// Whether a listener may bind the loopback port now.
bool port_free(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    int yes = 1;
    // With this option, old connections that are still winding down do not count as taking the
    // port, while a listening socket still does.
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return bound;
}

// The processes of this test that hold a listening socket on the port, as "pid (command)".
std::string port_holders(int port) {
    std::set<std::string> inodes;
    // Both tables show only the network namespace of this process, so listeners elsewhere on the
    // machine do not turn up.
    std::istringstream table(read_file("/proc/net/tcp") + read_file("/proc/net/tcp6"));
    char wanted[8];
    // The tables write ports as four hex digits: 3000 becomes ":0BB8", the end of the local
    // address of a matching line.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode &&
            local.ends_with(wanted) && state == "0A") // listening
            inodes.insert("socket:[" + inode + "]");
    }
    std::string holders;
    std::error_code error;
    for (auto& process : fs::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        for (auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            // A socket's descriptor is a link whose text is "socket:[inode]", the same form as the
            // entries collected above; this ties a listening socket to its process.
            if (inodes.count(fs::read_symlink(fd.path(), gone).string())) {
                std::string command = read_file(process.path() / "cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                holders += (holders.empty() ? "" : ", ") + pid + " (" + command.substr(0, 200) + ")";
                // One matching descriptor is enough; going on could list the same process twice.
                break;
            }
        }
    }
    return holders.empty() ? "by no process of this test (a socket not yet closed)" : "by " + holders;
}

bool wait_port_free(int port) {
    // A first probe without a note, so the usual case of a free port skips the search through
    // /proc.
    if (port_free(port))
        return true;
    Waiting note("port " + std::to_string(port) + " to be free, taken " + port_holders(port));
    return wait_until([&] { return port_free(port); }, 60s, 50ms);
}

} // namespace

Status<> Session::start_server(const ServerSpec& spec) {
    // The serial number gives every start its own report and log. A second server on a port
    // therefore cannot be taken for ready because of the "listening on" line its predecessor
    // logged.
    const auto serial = ++m_log_serial;
    const auto report =
        m_dir / ("report-" + std::to_string(spec.port) + "-" + std::to_string(serial) + ".txt");
    const auto log = m_dir / ("server-" + std::to_string(spec.port) + "-" + std::to_string(serial) + ".log");
    std::vector<std::string> argv = {server_path().string(), "--port", std::to_string(spec.port), "--report",
                                     report.string()};
    if (!spec.dashboard.empty())
        argv.insert(argv.end(), {"--root", spec.dashboard.string()});
    if (!spec.pages.empty())
        argv.insert(argv.end(), {"--pages", spec.pages.string()});
    argv.insert(argv.end(), spec.extra_args.begin(), spec.extra_args.end());
    // The port is free once the servers that held it have ended; the server binds as this probe does
    // (SO_REUSEADDR), so a free probe means the server's bind succeeds: it is started once.
    if (!wait_port_free(spec.port))
        return Status<>::failure("port " + std::to_string(spec.port) + " is still taken: " + port_holders(spec.port));
    Waiting note("the development server to listen on port " + std::to_string(spec.port));
    auto server = Process::spawn(argv, env(), log);
    if (!server)
        return Status<>::failure("cannot start the development server: " + server.error());
    // Also ends when the server dies, so a bad start is reported at once rather than after 30 s.
    wait_until([&] { return read_file(log).find("listening on") != std::string::npos || !server->running(); },
               30s, 50ms);
    // The wait may have ended by the line, by the server's death or by the time limit, so both
    // conditions are checked again. On failure, leaving the function destroys `server`, which
    // stops the process.
    if (read_file(log).find("listening on") == std::string::npos || !server->running())
        return Status<>::failure("the development server did not start on port " + std::to_string(spec.port) +
                                 ": " + read_file(log));
    m_servers.push_back(std::move(*server));
    m_report_files.push_back(report);
    return success();
}

// Only the processes go: m_report_files is left alone, so reports() still returns what stopped
// servers wrote.
void Session::stop_servers() {
    for (auto& server : m_servers)
        server.stop();
    m_servers.clear();
}

Status<> Session::start_program(const std::vector<std::string>& args, const fs::path& program) {
    std::vector<std::string> argv = {(program.empty() ? program_path() : program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Env environment = env();
    // Applied last, so the test's own entries replace the session's values of the same name.
    for (auto& [key, value] : m_options.extra_env)
        environment[key] = value;
    auto started = Process::spawn(argv, environment, m_dir / "program.log");
    if (!started)
        return Status<>::failure("cannot start the program: " + started.error());
    // The assignment stops a program left from an earlier call, which until this point runs beside
    // the new one. Both append to the same program.log.
    m_program = std::move(*started);
    return success();
}

std::optional<int> Session::wait_program_exit(std::chrono::milliseconds timeout) {
    Waiting note("the program (process " + std::to_string(m_program.pid()) + ") to end, within " +
                 std::to_string(timeout.count()) + " ms");
    return m_program.wait_exit(timeout);
}

std::string Session::program_log() const {
    return read_file(m_dir / "program.log");
}

std::vector<nlohmann::json> Session::reports() const {
    std::vector<nlohmann::json> lines;
    // All report files are read anew on each call, in the order in which their servers were
    // started, so lines are sorted by server and not by time.
    for (auto& file : m_report_files) {
        std::istringstream text(read_file(file));
        for (std::string line; std::getline(text, line);) {
            if (line.empty())
                continue;
            // Parsing without exceptions: a line that is not valid JSON, perhaps one still being
            // written, is kept as a JSON string. Callers must therefore expect entries that are
            // not objects.
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
        }
    }
    return lines;
}

std::optional<nlohmann::json> Session::wait_report(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout) const {
    Waiting note("a report line that the test looks for, within " + std::to_string(timeout.count()) + " ms");
    std::optional<nlohmann::json> found;
    // Every round starts again from the first report, so a matching line written before the call
    // is found at once, and `match` sees the same lines many times. It must not count its calls.
    wait_until(
        [&] {
            for (auto& line : reports())
                if (match(line)) {
                    found = line;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::vector<nlohmann::json> Session::report_steps(const std::string& step) const {
    std::vector<nlohmann::json> found;
    // The type is checked first because value() throws on anything but an object, and unparsed
    // lines are strings.
    for (auto& line : reports())
        if (line.is_object() && line.value("step", std::string()) == step)
            found.push_back(line);
    return found;
}

std::optional<nlohmann::json> Session::wait_report_step(const std::string& step,
                                                        std::chrono::milliseconds timeout) const {
    Waiting note("the report of the step \"" + step + "\"");
    // wait_report adds a note of its own, so a hung test shows this step as the outer wait.
    return wait_report(
        [&](const nlohmann::json& line) {
            return line.is_object() && line.value("step", std::string()) == step;
        },
        timeout);
}

CommandResult Session::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    CommandResult result;
    char name[] = "/tmp/varnok-e2e-run-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return result;
    ::close(fd);
    {
        std::string command;
        // The joined text serves the note only; the command gets argv as it is, with no shell in
        // between.
        for (const auto& arg : argv)
            command += (command.empty() ? "" : " ") + arg;
        Waiting note("the command `" + command + "`, within " + std::to_string(timeout.count()) + " ms");
        auto process = Process::spawn(argv, env(), name);
        if (process) {
            auto code = process->wait_exit(timeout);
            // Also ends children the command left behind, so that the output is complete when it
            // is read below. The code was taken before this: a command that ran out of time
            // reports -1, whatever signal ends it here.
            process->stop(1s);
            result.exit_code = code.value_or(-1);
        }
    }
    result.output = read_file(name);
    ::unlink(name);
    return result;
}

Result<fs::path> Session::install_stand_in_opener(const std::vector<std::string>& types) const {
    // The file is not created here; it appears when the script first runs, so a caller may find it
    // missing until something has been opened.
    const fs::path log = m_dir / "opened.txt";
    const fs::path script = m_dir / "stand-in-opener";
    const fs::path entry = data_home() / "applications" / "varnok-test-opener.desktop";
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    fs::create_directories(m_dir / "config", error);
    std::string mime_types, defaults = "[Default Applications]\n";
    for (auto& type : types) {
        // For "text/html" this adds "text/html;" to the entry's MimeType and
        // "text/html=varnok-test-opener.desktop" to the defaults. The first says what the opener
        // can handle, the second makes it the choice.
        mime_types += type + ";";
        defaults += type + "=varnok-test-opener.desktop\n";
    }
    // The three files work together: mimeapps.list names the desktop entry, the entry runs the
    // script with the address in place of %u, and the script appends that address to the log as
    // one line.
    bool written =
        static_cast<bool>(std::ofstream(script)
                          << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n") &&
        static_cast<bool>(std::ofstream(entry)
                          << "[Desktop Entry]\nType=Application\nName=Stand-in opener\nExec="
                          << script.string() << " %u\nMimeType=" << mime_types << "\nNoDisplay=true\n") &&
        static_cast<bool>(std::ofstream(m_dir / "config" / "mimeapps.list") << defaults);
    // The entry's Exec names the script directly, so it needs the right to be executed.
    fs::permissions(script, fs::perms::owner_all, error);
    if (!written || error)
        return Result<fs::path>::failure("cannot write the stand-in opener");
    return log;
}

} // namespace varnok::e2e
