/*
 * Keeps the table of windows by label under a lock and turns calls on a Window into jobs for the
 * main thread. A request borrows the core through its weak reference, hands a job to call_on_main,
 * and checks there that the window is open before it reaches the backend hooks. In the other
 * direction, the backend reports closing and destruction on the main thread, and these go to
 * run_event with m_windows_lock released. Lookups hand out shared pointers, so a Window object
 * outlives the removal of its entry for as long as a caller holds it.
 */
#include "shell/core.h"

namespace varnok::shell {

// ---- the window registry ----

std::shared_ptr<Window> Core::find_window(std::string_view label) {
    std::lock_guard guard(m_windows_lock);
    auto it = m_windows.find(label);
    // The shared pointer is copied while the lock is still held, so a concurrent erase cannot
    // destroy the Window under the caller. An unknown label gives null.
    return it == m_windows.end() ? nullptr : it->second;
}

// Returns a snapshot: the caller can walk it without the lock, and later changes to the registry
// do not show in it.
std::vector<std::shared_ptr<Window>> Core::windows() {
    std::lock_guard guard(m_windows_lock);
    std::vector<std::shared_ptr<Window>> all;
    for (auto& [label, window] : m_windows)
        all.push_back(window);
    return all;
}

bool Core::close_requested(const std::string& label) {
    expect_main_thread(*m_backend, "a close request reported off the main thread");
    bool cancelled = false;
    RunEvent event{.kind = RunEvent::Kind::CloseRequested, .label = label};
    // Writes to a local by reference, so a handler must call it before run_event returns and must
    // not keep it for later.
    event.prevent_close = [&cancelled] { cancelled = true; };
    run_event(event);
    return cancelled;
}

// Drops the entry without an event or an exit request, unlike window_destroyed. An unknown label
// changes nothing.
void Core::forget_window(const std::string& label) {
    expect_main_thread(*m_backend, "Core::forget_window off the main thread");
    std::lock_guard guard(m_windows_lock);
    m_windows.erase(label);
}

void Core::window_event(RunEvent event) {
    expect_main_thread(*m_backend, "a window event reported off the main thread");
    run_event(event);
}

void Core::window_destroyed(const std::string& label) {
    expect_main_thread(*m_backend, "a window's end reported off the main thread");
    bool last = false;
    {
        // The inner scope releases the lock before run_event, because a handler may call
        // find_window or windows, which take the same lock.
        std::lock_guard guard(m_windows_lock);
        m_windows.erase(label);
        last = m_windows.empty();
    }
    run_event(RunEvent{.kind = RunEvent::Kind::WindowDestroyed, .label = label});
    // Runs after the event, so handlers hear of the last window's end before the exit request.
    // With windows "a" and "b", destroying "a" leaves one entry and requests nothing; destroying
    // "b" empties the map and requests exit with code 0.
    if (last)
        (void)request_exit(0);
}

// ---- Window ----

Window::Window(WeakShell shell, std::string label, std::shared_ptr<WindowHooks> hooks)
    : m_core(std::move(shell.m_core)), m_label(std::move(label)), m_hooks(std::move(hooks)) {}

template <class T> Result<T> Window::request(std::function<Result<T>(WindowHooks&)> job) {
    auto core = Core::lend(m_core);
    if (!core)
        return Result<T>::failure("the window event loop has ended");
    // The job owns copies of the hooks pointer and the label, so it does not reach back into this
    // Window.
    return core->call_on_main<T>([hooks = m_hooks, label = m_label, job = std::move(job)]() -> Result<T> {
        // Checked inside the job, since an answer taken on the calling thread could be out of date
        // by the time the main thread runs it.
        if (!hooks->is_open())
            return Result<T>::failure("the window " + label + " is closed");
        return job(*hooks);
    });
}

Status<> Window::show() {
    return request<Unit>([](WindowHooks& w) { return w.show(); });
}
Status<> Window::hide() {
    return request<Unit>([](WindowHooks& w) { return w.hide(); });
}
Status<> Window::set_focus() {
    return request<Unit>([](WindowHooks& w) { return w.set_focus(); });
}
Result<PhysicalSize> Window::inner_size() {
    return request<PhysicalSize>([](WindowHooks& w) { return w.inner_size(); });
}
Result<PhysicalPosition> Window::outer_position() {
    return request<PhysicalPosition>([](WindowHooks& w) { return w.outer_position(); });
}
Result<bool> Window::is_maximized() {
    return request<bool>([](WindowHooks& w) { return w.is_maximized(); });
}
Result<bool> Window::is_minimized() {
    return request<bool>([](WindowHooks& w) { return w.is_minimized(); });
}
Result<bool> Window::is_fullscreen() {
    return request<bool>([](WindowHooks& w) { return w.is_fullscreen(); });
}
Result<bool> Window::is_decorated() {
    return request<bool>([](WindowHooks& w) { return w.is_decorated(); });
}
Result<bool> Window::is_resizable() {
    return request<bool>([](WindowHooks& w) { return w.is_resizable(); });
}
Result<bool> Window::is_visible() {
    return request<bool>([](WindowHooks& w) { return w.is_visible(); });
}
Status<> Window::set_decorations(bool on) {
    return request<Unit>([on](WindowHooks& w) { return w.set_decorations(on); });
}
Status<> Window::set_position(PhysicalPosition position) {
    return request<Unit>([position](WindowHooks& w) { return w.set_position(position); });
}
Status<> Window::set_size(PhysicalSize size) {
    // Refused before any trip to the main thread, which keeps the promise WindowHooks::set_size
    // relies on: 0 x 600 fails here, 1 x 1 goes through.
    if (size.width == 0 || size.height == 0)
        return Status<>::failure("a window size must be above zero");
    return request<Unit>([size](WindowHooks& w) { return w.set_size(size); });
}
Status<> Window::maximize() {
    return request<Unit>([](WindowHooks& w) { return w.maximize(); });
}
Status<> Window::set_fullscreen(bool on) {
    return request<Unit>([on](WindowHooks& w) { return w.set_fullscreen(on); });
}
Status<> Window::minimize() {
    return request<Unit>([](WindowHooks& w) { return w.minimize(); });
}
Status<> Window::unminimize() {
    return request<Unit>([](WindowHooks& w) { return w.unminimize(); });
}
std::vector<Monitor> Window::available_monitors() {
    // The screens do not depend on the window, so a closed one still answers.
    auto core = Core::lend(m_core);
    if (!core)
        return {};
    auto monitors = core->call_on_main<std::vector<Monitor>>(
        [hooks = m_hooks]() -> Result<std::vector<Monitor>> { return hooks->available_monitors(); });
    // A failed call and an ended event loop both come back as an empty list, so the caller gets no
    // error text.
    return monitors ? *monitors : std::vector<Monitor>();
}

} // namespace varnok::shell
