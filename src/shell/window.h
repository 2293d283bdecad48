#pragma once

// A window of the shell, by label, and what a backend does for it.

#include "result.h"
#include "shell/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnok::shell {

class Core;

struct PhysicalPosition {
    int32_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    uint32_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
};

class WeakShell;

// What a backend does for one of its windows. Main thread only: the core's Window brings every
// request there and checks first that the window is still open.
class WindowHooks {
  public:
    virtual ~WindowHooks() = default;
    // False once the platform's window is gone.
    virtual bool is_open() const = 0;

    virtual Status<> show() = 0;
    virtual Status<> hide() = 0;
    virtual Status<> set_focus() = 0;

    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_resizable() = 0;
    virtual Result<bool> is_visible() = 0;

    virtual Status<> set_decorations(bool on) = 0;
    virtual Status<> set_position(PhysicalPosition position) = 0;
    // Never zero in either direction.
    virtual Status<> set_size(PhysicalSize size) = 0;
    virtual Status<> maximize() = 0;
    virtual Status<> set_fullscreen(bool on) = 0;
    // Into the dock or task bar, and back from there to the front.
    virtual Status<> minimize() = 0;
    virtual Status<> unminimize() = 0;

    // The connected screens, in physical pixels.
    virtual std::vector<Monitor> available_monitors() = 0;

    // Hands a page event to the window's page, which passes it to each of its listeners of that name.
    virtual void deliver_event(const std::string& event, const Json& payload) = 0;
    // The same, then `taken` (on the main thread) says whether a listener of the page got it. A backend
    // that cannot tell hands it over and says so.
    virtual void deliver_event_to_listener(const std::string& event, const Json& payload,
                                           std::function<void(bool taken)> taken) {
        deliver_event(event, payload);
        taken(true);
    }
};

// A window by label. Every request answers success or an error text. Any thread: a request made
// off the main thread waits there for its answer, and fails once the event loop has ended.
class Window {
  public:
    Window(WeakShell shell, std::string label, std::shared_ptr<WindowHooks> hooks);
    const std::string& label() const { return m_label; }

    Status<> show();
    Status<> hide();
    Status<> set_focus();

    Result<PhysicalSize> inner_size();
    Result<PhysicalPosition> outer_position();
    Result<bool> is_maximized();
    Result<bool> is_minimized();
    Result<bool> is_fullscreen();
    Result<bool> is_decorated();
    Result<bool> is_resizable();
    Result<bool> is_visible();

    Status<> set_decorations(bool on);
    Status<> set_position(PhysicalPosition position);
    Status<> set_size(PhysicalSize size);
    Status<> maximize();
    Status<> set_fullscreen(bool on);
    Status<> minimize();
    Status<> unminimize();

    std::vector<Monitor> available_monitors();

    // The backend's side of the window (main thread).
    WindowHooks& hooks() const { return *m_hooks; }

  private:
    template <class T> Result<T> request(std::function<Result<T>(WindowHooks&)> job);

    std::weak_ptr<Core> m_core;
    std::string m_label;
    std::shared_ptr<WindowHooks> m_hooks;
};

} // namespace varnok::shell
