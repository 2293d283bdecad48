/*
 * Runs child programs with pipes on their standard input and output and lets a test exchange JSON
 * lines with them. start() spawns the child and a reader thread; read_output() turns the bytes
 * into entries of m_lines under m_lock, and wait_for() claims an entry through the flag at the
 * same index of m_taken. request() joins send() and wait_for() by numbering a command and waiting
 * for the reply with that number. PrivateBus runs a dbus-daemon through the same class and takes
 * the bus address from its output.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace varnok::testing {

std::unique_ptr<PeerProcess> PeerProcess::start(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env) {
    // Every pipe end is close-on-exec, so the child keeps only the copies made on 0 and 1. If it
    // inherited input[1] too, it would hold its own input open and never see the end of it after
    // close_input().
    int input[2], output[2];
    if (argv.empty() || pipe2(input, O_CLOEXEC) != 0)
        return nullptr;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return nullptr;
    }
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables;
    // An inherited variable that `env` also names is left out, so the name appears once: with env
    // {"HOME": "/x"}, "HOME=/root" is dropped here and "HOME=/x" is added below.
    for (char** entry = environ; *entry; ++entry) {
        std::string_view variable(*entry);
        if (!env.count(std::string(variable.substr(0, variable.find('=')))))
            variables.emplace_back(variable);
    }
    for (auto& [name, value] : env)
        variables.push_back(name + "=" + value);
    // Pointers are taken only once `variables` is complete, since a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    // posix_spawn: the test process has threads, so no work between fork and exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must close here: while output[1] stayed open in this process, read_output()
    // would never reach the end of the output.
    close(input[0]);
    close(output[1]);
    if (failed != 0) {
        close(input[1]);
        close(output[0]);
        return nullptr;
    }
    std::unique_ptr<PeerProcess> peer(new PeerProcess());
    peer->m_pid = pid;
    peer->m_input = input[1];
    peer->m_output = output[0];
    peer->m_reader = std::thread([raw = peer.get()] { raw->read_output(); });
    return peer;
}

// The order matters: ending the child ends its output, which lets read_output() return; only then
// is m_output closed, so the thread never reads from a closed or reused descriptor.
PeerProcess::~PeerProcess() {
    stop();
    if (m_reader.joinable())
        m_reader.join();
    if (m_output >= 0)
        close(m_output);
}

// A read may stop anywhere in a line, so bytes gather in `pending` until a newline comes:
// "{\"a\":" followed by "1}\n" gives one entry.
void PeerProcess::read_output() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(m_output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, size_t(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            Json json = Json::parse(line, nullptr, false);
            if (json.is_discarded())
                json = Json{{"text", line}};
            std::lock_guard lock(m_lock);
            m_lines.push_back(std::move(json));
            m_taken.push_back(false);
            m_changed.notify_all();
        }
    }
    std::lock_guard lock(m_lock);
    m_eof = true;
    m_changed.notify_all();
}

// A pipe may take only part of the text, so the loop goes on from where the last write ended. A
// failed write is not reported; for request() it shows as a missing reply.
void PeerProcess::send(const Json& line) {
    if (m_input < 0)
        return;
    std::string text = line.dump() + "\n";
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t wrote = write(m_input, data, left);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        data += wrote;
        left -= size_t(wrote);
    }
}

void PeerProcess::close_input() {
    if (m_input >= 0)
        close(m_input);
    m_input = -1;
}

// `match` runs with m_lock held, so it must not call lines(), events() or anything else that takes
// the lock. The lines are looked at before the clock, so even a zero timeout gets one look.
std::optional<Json> PeerProcess::wait_for(const std::function<bool(const Json&)>& match,
                                          std::chrono::milliseconds timeout,
                                          const std::function<void()>& pump) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_lock);
    for (;;) {
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (!m_taken[i] && match(m_lines[i])) {
                m_taken[i] = true;
                return m_lines[i];
            }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        if (pump) {
            // The lock is dropped so that the reader can add lines and `pump` may use this object.
            // The short wait afterwards keeps `pump` running often.
            lock.unlock();
            pump();
            lock.lock();
            m_changed.wait_for(lock, 2ms);
        } else {
            // The scan above saw every line under this same lock, so after the end of output no
            // match can come any more.
            if (m_eof)
                return std::nullopt;
            m_changed.wait_until(lock, deadline);
        }
    }
}

std::optional<Json> PeerProcess::wait_event(std::string_view event, std::chrono::milliseconds timeout,
                                            const std::function<void()>& pump) {
    return wait_for([&](const Json& line) { return line.is_object() && line.value("event", "") == event; },
                    timeout, pump);
}

Json PeerProcess::request(Json command, std::chrono::milliseconds timeout,
                          const std::function<void()>& pump) {
    uint64_t seq;
    {
        std::lock_guard lock(m_lock);
        seq = m_next_seq++;
    }
    command["seq"] = seq;
    send(command);
    auto reply = wait_for(
        [&](const Json& line) {
            // Numbers start at 1, so a reply without "seq", read as 0 here, matches no request.
            return line.is_object() && line.contains("reply") && line.value("seq", 0u) == seq;
        },
        timeout, pump);
    return reply ? *reply : Json{{"ok", false}, {"error", "no reply"}};
}

std::vector<Json> PeerProcess::lines() const {
    std::lock_guard lock(m_lock);
    return m_lines;
}

std::vector<Json> PeerProcess::events(std::string_view event) const {
    std::vector<Json> found;
    std::lock_guard lock(m_lock);
    for (auto& line : m_lines)
        if (line.is_object() && line.value("event", "") == event)
            found.push_back(line);
    return found;
}

std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so the status is kept for later calls. Death by a signal
    // counts as 128 plus its number: SIGTERM, 15, gives 143.
    if (m_status)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void PeerProcess::stop() {
    close_input();
    // Once the child is reaped its pid may belong to another process, so no signal is sent then.
    if (m_pid <= 0 || m_status)
        return;
    kill(m_pid, SIGTERM);
    if (!wait_exit(10s)) {
        kill(m_pid, SIGKILL);
        wait_exit(10s);
    }
}

std::unique_ptr<PrivateBus> PrivateBus::start() {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    if (bus->m_dir.empty())
        return nullptr;
    std::ofstream(bus->m_dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << bus->m_dir.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    bus->m_daemon = PeerProcess::start({"dbus-daemon", "--nofork", "--print-address=1",
                                        "--config-file=" + (bus->m_dir / "bus.conf").string()});
    if (!bus->m_daemon)
        return nullptr;
    // The address that the daemon prints is not JSON, so read_output() has stored it under "text".
    auto line = bus->m_daemon->wait_for([](const Json& line) { return line.contains("text"); });
    if (!line)
        return nullptr;
    bus->m_address = (*line)["text"].get<std::string>();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->m_address.c_str(), 1);
    return bus;
}

PrivateBus::~PrivateBus() {
    // m_daemon is declared before m_temp and would otherwise be destroyed after it; the reset ends
    // the daemon while its folder still exists.
    m_daemon.reset();
}

std::string peer_program(std::string_view name) {
    return std::string(VARNOK_DBUS_PEER_DIR) + "/" + std::string(name);
}

} // namespace varnok::testing
