// The display server (Xvfb, or sway under Wayland), the session bus and the window manager.

#include "e2e.h"
#include "e2e_internal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace varnok::e2e {

using namespace internal;

namespace {

// The compositor refuses to run as root; it runs as this user, which scripts/install-deps creates.
constexpr const char* kCompositorUser = "varnok-e2e";

} // namespace

Status<> Session::start_display() {
    return on_wayland() ? start_wayland() : start_x();
}

Status<> Session::start_x() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Status<>::failure("pipe failed");
    // -displayfd: the server picks a free display and writes its number.
    auto xvfb = Process::spawn(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
         std::to_string(m_options.screen_width) + "x" + std::to_string(m_options.screen_height) + "x24"},
        env(), m_dir / "xvfb.log", fds[1]);
    ::close(fds[1]);
    if (!xvfb) {
        ::close(fds[0]);
        return Status<>::failure("cannot start Xvfb: " + xvfb.error());
    }
    m_display_server = std::move(*xvfb);
    Waiting note("Xvfb to start");
    auto number = read_line(fds[0], 60s);
    ::close(fds[0]);
    if (!number || number->empty())
        return Status<>::failure("Xvfb did not start: " + read_file(m_dir / "xvfb.log"));
    m_display = ":" + *number;
    return success();
}

Status<> Session::start_wayland() {
    const passwd* user = getpwnam(kCompositorUser);
    if (!user)
        return Status<>::failure(std::string("the Wayland session runs its compositor as the user ") +
                                 kCompositorUser + ", who does not exist (scripts/install-deps creates it)");
    // The compositor's own folder, the only one of the session it reaches.
    const fs::path own = m_dir / "compositor";
    std::error_code error;
    fs::create_directories(own, error);
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, error);
    if (error || ::chown(own.c_str(), user->pw_uid, user->pw_gid) != 0 || ::chmod(own.c_str(), 0700) != 0)
        return Status<>::failure("cannot prepare the compositor's folder " + own.string());
    // Every window floats at the size it asks for, as on a desktop; no bar, since the tests bring
    // their own tray host on the session bus.
    std::ofstream(own / "config") << "output HEADLESS-1 resolution " << m_options.screen_width << "x"
                                  << m_options.screen_height << "\n"
                                  << "xwayland disable\n"
                                  << "default_border none\n"
                                  << "default_floating_border none\n"
                                  << "for_window [app_id=\".*\"] floating enable\n"
                                  << "focus_on_window_activation focus\n";
    const Env env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                     {"HOME", own.string()},
                     {"XDG_RUNTIME_DIR", own.string()},
                     {"LANG", "C.UTF-8"},
                     {"WLR_BACKENDS", "headless"},
                     {"WLR_LIBINPUT_NO_DEVICES", "1"},
                     {"WLR_RENDERER", "pixman"}};
    auto sway = Process::spawn({"setpriv", "--reuid=" + std::to_string(user->pw_uid),
                                "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "sway", "-c",
                                (own / "config").string()},
                               env, m_dir / "compositor.log");
    if (!sway)
        return Status<>::failure("cannot start sway: " + sway.error());
    m_display_server = std::move(*sway);
    Waiting note("sway to start");
    // Its sockets appear in its folder once it runs.
    bool up = wait_until(
        [&] {
            std::error_code ignored;
            for (auto& entry : fs::directory_iterator(own, ignored)) {
                const std::string name = entry.path().filename();
                if (name.rfind("wayland-", 0) == 0 && !name.ends_with(".lock"))
                    m_display = entry.path().string();
                if (name.rfind("sway-ipc.", 0) == 0)
                    m_sway_socket = entry.path().string();
            }
            return (!m_display.empty() && !m_sway_socket.empty()) || !m_display_server.running();
        },
        60s, 50ms);
    if (!up || m_display.empty() || m_sway_socket.empty())
        return Status<>::failure("sway did not start: " + read_file(m_dir / "compositor.log"));
    // Clients find the display by name in their runtime folder, as in a desktop session: WebKit's
    // sandbox lets the web process reach only that path, never an absolute WAYLAND_DISPLAY.
    const fs::path socket = m_display;
    std::error_code linked;
    fs::create_hard_link(socket, m_dir / "runtime" / socket.filename(), linked);
    if (linked)
        return Status<>::failure("cannot give the display a name in the runtime folder: " + linked.message());
    m_display = socket.filename().string();
    if (!wait_until([&] { return run({"swaymsg", "-t", "get_outputs"}, 10s).exit_code == 0; }, 30s, 100ms))
        return Status<>::failure("sway does not answer: " + read_file(m_dir / "compositor.log"));
    return success();
}

Status<> Session::start_bus() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return Status<>::failure("pipe failed");
    auto bus = Process::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                              env(), m_dir / "dbus.log", fds[1]);
    ::close(fds[1]);
    if (!bus) {
        ::close(fds[0]);
        return Status<>::failure("cannot start dbus-daemon: " + bus.error());
    }
    m_bus = std::move(*bus);
    Waiting note("the session bus to start");
    auto address = read_line(fds[0], 30s);
    ::close(fds[0]);
    if (!address || address->empty())
        return Status<>::failure("the session bus did not start: " + read_file(m_dir / "dbus.log"));
    m_bus_address = *address;
    return success();
}

Status<> Session::start_window_manager() {
    auto wm = Process::spawn({"openbox", "--sm-disable"}, env(), m_dir / "openbox.log");
    if (!wm)
        return Status<>::failure("cannot start openbox: " + wm.error());
    m_window_manager = std::move(*wm);
    Waiting note("openbox to start");
    if (!wait_until([&] { return run({"wmctrl", "-m"}, 10s).exit_code == 0; }, 30s, 200ms))
        return Status<>::failure("the window manager did not start: " + read_file(m_dir / "openbox.log"));
    return success();
}

} // namespace varnok::e2e
