// What the display server knows of the windows, and acting on them as the user would.

#include "e2e.h"
#include "e2e_internal.h"
#include "x11_windows.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace varnok::e2e {

using namespace internal;

namespace {

// The compositor's windows: every view that a client shows, with its title, id and geometry.
std::vector<nlohmann::json> sway_windows(const Session& session) {
    // An empty result can mean no windows or a failed swaymsg; callers get no sign of which.
    std::vector<nlohmann::json> found;
    auto tree = session.run({"swaymsg", "-r", "-t", "get_tree"}, 10s);
    if (tree.exit_code != 0)
        return found;
    // Parsing is told not to throw: output that is not JSON becomes a discarded value, which is no
    // object, so the walk ends at once and the list stays empty.
    auto root = nlohmann::json::parse(tree.output, nullptr, false);
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
        if (!node.is_object())
            return;
        // A view is told from a grouping container by its pid. Containers are not collected but
        // are still walked, since views can lie at any depth below them.
        if (node.contains("pid") && node.value("type", "") != "workspace")
            found.push_back(node);
        // Sway keeps tiled and floating children in separate arrays, so both are followed; within
        // one node the tiled ones come first.
        for (const char* children : {"nodes", "floating_nodes"})
            if (node.contains(children))
                for (auto& child : node[children])
                    walk(child);
    };
    walk(root);
    return found;
}

// The id is the decimal text that windows() hands out. Each call asks sway for a new tree, so the
// result is a copy of the state at that moment, and nothing when the window has gone.
std::optional<nlohmann::json> sway_window(const Session& session, const std::string& id) {
    for (auto& window : sway_windows(session))
        if (std::to_string(window.value("id", -1)) == id)
            return window;
    return std::nullopt;
}

} // namespace

// Titles must match whole, not in part. Under sway the ids are node ids in decimal and
// only_visible plays no part.
std::vector<std::string> Session::windows(const std::string& title, bool only_visible) const {
    std::vector<std::string> ids;
    if (on_wayland()) {
        // The nodes are mutable copies, so indexing a missing name adds a null rather than
        // failing, and the is_string test then passes over that window.
        for (auto& window : sway_windows(*this))
            if (window["name"].is_string() && window["name"] == title)
                ids.push_back(std::to_string(window.value("id", -1)));
        return ids;
    }
    return x11_windows(m_display, title, only_visible);
}

// Goes by the window type alone, so a caller needs neither a title nor an id for the menu.
bool Session::menu_open() const {
    return !x11_windows_of_type(m_display, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty();
}

// One wait serves both directions: the state is compared with the wanted one, so open=false
// succeeds at once when no menu is up.
bool Session::wait_menu(bool open, std::chrono::milliseconds timeout) const {
    Waiting note(std::string(open ? "a context menu to open" : "the context menu to close") + ", within " +
                 std::to_string(timeout.count()) + " ms");
    return wait_until([&] { return menu_open() == open; }, timeout, 50ms);
}

// Polls windows() and keeps the first id found. With several windows of the same title the others
// are ignored.
std::optional<std::string> Session::wait_window(const std::string& title,
                                                std::chrono::milliseconds timeout) const {
    Waiting note("a visible window titled \"" + title + "\", within " + std::to_string(timeout.count()) +
                 " ms");
    std::optional<std::string> id;
    // The result of the wait is not needed: the predicate fills id exactly when it succeeds, so an
    // empty id already means that the time ran out.
    wait_until(
        [&] {
            auto found = windows(title, true);
            if (!found.empty())
                id = found.front();
            return id.has_value();
        },
        timeout, 200ms);
    return id;
}

std::optional<std::pair<int, int>> Session::window_size(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        if (!window)
            return std::nullopt;
        // In sway window_rect is the content without the decorations, whereas rect would include
        // them. A missing width or height reads as -1.
        auto& rect = (*window)["window_rect"];
        return std::make_pair(rect.value("width", -1), rect.value("height", -1));
    }
    auto info = run({"xwininfo", "-id", window_id}, 10s);
    if (info.exit_code != 0)
        return std::nullopt;
    // The size is picked out of lines such as "  Width: 640": the label has 6 characters, and atoi
    // skips the blank after it. The search minds case, so "Border width:" is not taken for it. -1
    // stays when a line is missing, and the result is then empty.
    int width = -1, height = -1;
    std::istringstream lines(info.output);
    for (std::string line; std::getline(lines, line);) {
        if (auto at = line.find("Width:"); at != std::string::npos)
            width = std::atoi(line.c_str() + at + 6);
        if (auto at = line.find("Height:"); at != std::string::npos)
            height = std::atoi(line.c_str() + at + 7);
    }
    if (width < 0 || height < 0)
        return std::nullopt;
    return std::make_pair(width, height);
}

// True means that the request was accepted, not that the window is gone: the program may still ask
// the user or take its time. Wait for the window to vanish where that matters.
bool Session::close_window(const std::string& window_id) const {
    if (on_wayland())
        return run({"swaymsg", "[con_id=" + window_id + "]", "kill"}).exit_code == 0;
    return run({"wmctrl", "-i", "-c", window_id}).exit_code == 0;
}

// As with closing, success is that of the command; the window can take its new size later, or
// settle on another one, so read it back with window_size().
bool Session::resize_window(const std::string& window_id, int width, int height) const {
    if (on_wayland())
        return run({"swaymsg", "[con_id=" + window_id + "]", "resize", "set", std::to_string(width) + " px",
                    std::to_string(height) + " px"})
                   .exit_code == 0;
    return run({"xdotool", "windowsize", window_id, std::to_string(width), std::to_string(height)})
               .exit_code == 0;
}

// Under sway the exit code of the focus command decides. Under X11 a request proves nothing, so
// success is returned when the root window's _NET_ACTIVE_WINDOW names the window.
Status<> Session::activate_window(const std::string& window_id) const {
    if (on_wayland()) {
        auto focused = run({"swaymsg", "[con_id=" + window_id + "]", "focus"});
        if (focused.exit_code != 0)
            return Status<>::failure("swaymsg focus: " + focused.output);
        return success();
    }
    // Digits alone are accepted, so "0x400007" is refused here; empty text or letters would
    // otherwise make stoul throw.
    if (window_id.empty() || window_id.find_first_not_of("0123456789") != std::string::npos)
        return Status<>::failure("not a window id: \"" + window_id + "\"");
    const unsigned long wanted = std::stoul(window_id);
    Waiting note("window " + window_id + " to become the active one");
    // The window manager can pass through a moment with no active window, or get the request before
    // it manages the window: the request is made again each second until it names the window active.
    std::string seen = "nothing yet";
    // Two nested loops share this deadline: the outer one sends a request about once a second, the
    // inner one reads the property every 50 ms in between.
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        auto asked = run({"xdotool", "windowactivate", window_id}, 10s);
        // A refused request does not end the wait. Its message is kept for the final report, and
        // the property is still polled until the next try.
        if (asked.exit_code != 0)
            seen = "xdotool windowactivate: " + asked.output;
        // Capped at the deadline, so that the last round of polling does not run past the 15
        // seconds.
        const auto next_request = std::min(deadline, Clock::now() + 1s);
        while (Clock::now() < next_request) {
            // "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x400007", "# 0x0" while none is.
            auto active = run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}, 10s);
            // Skipping the two characters "# " leaves "0x400007", which strtoul reads as 4194311,
            // the number an id of "4194311" gives in wanted.
            auto at = active.output.find("# 0x");
            if (active.exit_code == 0 && at != std::string::npos) {
                if (std::strtoul(active.output.c_str() + at + 2, nullptr, 16) == wanted)
                    return success();
                // After a failed request the property would hide the cause, so xdotool's message
                // stays as the last thing seen.
                if (asked.exit_code == 0)
                    seen = active.output;
            } else {
                seen = "xprop -root _NET_ACTIVE_WINDOW: " + active.output;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    // The tools end their output with a newline, which would break the failure message.
    while (!seen.empty() && seen.back() == '\n')
        seen.pop_back();
    return Status<>::failure("window " + window_id +
                             " did not become active within 15 s; last seen: " + seen);
}

// The window is made active first, since the keys go to whichever window has the focus. When that
// fails no key is sent, and the result carries exit code 1 with the reason.
CommandResult Session::press_keys(const std::string& window_id, const std::string& keys) const {
    if (!on_wayland()) {
        if (auto active = activate_window(window_id); !active)
            return {1, active.error()};
        // Typed as on the keyboard, into the window that has the focus now.
        return run({"xdotool", "key", "--clearmodifiers", keys});
    }
    if (auto focused = activate_window(window_id); !focused)
        return {1, focused.error()};
    // Modifiers held around the last key; key names are the same keysyms.
    std::vector<std::string> parts;
    // "ctrl+shift+t" becomes ctrl, shift and t: the last part is the key, those before it are
    // modifiers.
    std::istringstream text(keys);
    for (std::string part; std::getline(text, part, '+');)
        parts.push_back(part);
    // Each run is a new virtual keyboard; its first event says that no modifier is held, so that the
    // state of the last one never carries over, and a pause lets the window take its key map.
    std::vector<std::string> argv = {"wtype", "-m", "ctrl", "-s", "200"};
    // Presses the modifiers in the order written; wtype calls the super key "logo". For
    // "ctrl+shift+t" the arguments become -M ctrl -M shift -k t -m shift -m ctrl.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        argv.insert(argv.end(), {"-M", parts[i] == "super" ? "logo" : parts[i]});
    argv.insert(argv.end(), {"-k", parts.empty() ? keys : parts.back()});
    // Releases the modifiers in reverse. With three parts i starts at 2 and the body sees 1, then
    // 0. The guard keeps the unsigned size from wrapping round when there are no parts.
    for (size_t i = parts.size() > 0 ? parts.size() - 1 : 0; i-- > 0;)
        argv.insert(argv.end(), {"-m", parts[i] == "super" ? "logo" : parts[i]});
    return run(argv);
}

// A window that cannot be found or asked about counts as not fullscreen. Sway gives a number,
// where any value but 0 is a kind of fullscreen.
bool Session::window_fullscreen(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        return window && window->value("fullscreen_mode", 0) != 0;
    }
    return run({"xprop", "-id", window_id, "_NET_WM_STATE"}).output.find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
}

std::optional<std::string> Session::window_app_id(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        // Sway gives null here for a window that runs through Xwayland, so having no app id is a
        // normal answer and not an error.
        if (!window || !(*window)["app_id"].is_string())
            return std::nullopt;
        return (*window)["app_id"].get<std::string>();
    }
    // WM_CLASS(STRING) = "instance", "class"
    auto wm_class = run({"xprop", "-id", window_id, "WM_CLASS"});
    const std::string& text = wm_class.output;
    // The class is the second string, hence the search from the end. For "code", "Code" the text
    // starts 3 characters after the last comma and stops before the last quote, giving Code. An
    // empty class makes close equal open + 3 and yields nothing.
    auto open = text.rfind(", \"");
    auto close = text.rfind('"');
    if (wm_class.exit_code != 0 || open == std::string::npos || close <= open + 3)
        return std::nullopt;
    return text.substr(open + 3, close - open - 3);
}

std::optional<pid_t> Session::window_pid(const std::string& window_id) const {
    if (on_wayland()) {
        auto window = sway_window(*this, window_id);
        if (!window || !(*window)["pid"].is_number_integer())
            return std::nullopt;
        return static_cast<pid_t>((*window)["pid"].get<int>());
    }
    auto pid = run({"xdotool", "getwindowpid", window_id});
    // The first character is checked because atoi would turn a message without a number into
    // process 0.
    if (pid.exit_code != 0 || pid.output.empty() || !std::isdigit(static_cast<unsigned char>(pid.output[0])))
        return std::nullopt;
    return static_cast<pid_t>(std::atoi(pid.output.c_str()));
}

// Takes the whole screen rather than one window, so menus and dialogs are in the picture too.
Status<> Session::screenshot(const fs::path& png) const {
    auto shot = on_wayland() ? run({"grim", png.string()}, 60s)
                             : run({"import", "-window", "root", png.string()}, 60s);
    if (shot.exit_code != 0)
        return Status<>::failure("the screenshot failed: " + shot.output);
    return success();
}

} // namespace varnok::e2e
