/*
 * Implements the handle through which the program uses the shell: Shell passes its calls on to the
 * core it holds, or to a service of the core's backend. Builder::build makes that core and starts
 * the services, and WeakShell gives a Shell back for as long as the core can be lent. MenuItem
 * decides which items have a mark and leaves showing it to the backend.
 */
#include "shell/core.h"

namespace varnok::shell {

// ---- Shell ----

const ShellConfig& Shell::config() const {
    return m_core->config();
}
WeakShell Shell::weak() const {
    // From the core itself: a lent shell's own pointer ends with the loan.
    return WeakShell(m_core->weak_from_this());
}

std::optional<Shell> WeakShell::lock() const {
    // The Shell given back holds a lent pointer, not the core's own; nothing comes back when there
    // is no core to lend, so test each result.
    if (auto core = Core::lend(m_core))
        return Shell(std::move(core));
    return std::nullopt;
}
const void* Shell::find_state(std::type_index type) const {
    return m_core->state(type);
}
std::shared_ptr<Window> Shell::window(std::string_view label) const {
    return m_core->find_window(label);
}
Status<> Shell::emit(std::string_view event, const Json& payload) const {
    return m_core->emit(event, payload);
}

void Shell::emit_to_listener(std::string_view window, std::string_view event, const Json& payload,
                             std::function<void(bool taken)> taken) const {
    m_core->emit_to_listener(window, event, payload, std::move(taken));
}
Status<> Shell::request_exit(int code) const {
    return m_core->request_exit(code);
}
void Shell::cleanup_and_exit(int code) const {
    m_core->cleanup_and_exit(code);
}
void Shell::restart() const {
    m_core->restart();
}
void Shell::spawn(std::function<void()> job, bool counted) const {
    m_core->spawn(std::move(job), counted);
}
void Shell::run_on_main(std::function<void()> job) const {
    m_core->on_main(std::move(job));
}
NotificationService& Shell::notifications() const {
    return m_core->backend().notifications();
}
TrayService& Shell::tray() const {
    return m_core->backend().tray();
}
OpenerService& Shell::opener() const {
    return m_core->opener();
}
DesktopService& Shell::desktop() const {
    return m_core->desktop();
}
PlatformService& Shell::platform() const {
    return m_core->backend().platform();
}

void Shell::set_activation_token(std::string token) const {
    m_core->backend().set_activation_token(std::move(token));
}

const std::vector<std::unique_ptr<Service>>& Shell::services() const {
    return m_core->services();
}

// ---- MenuItem ----

Status<> MenuItem::set_checked(bool checked) {
    if (!is_check())
        return Status<>::failure("menu item \"" + id() + "\" has no check mark");
    // The second argument tells the program's request from the menu's own flip, which passes
    // false.
    show_mark(checked, true);
    return success();
}

void MenuItem::flip_if_check() {
    if (is_check())
        show_mark(!shown_mark(), false);
}

// ---- Shell::run and Builder ----

RunEnd Shell::run(RunEventHandler handler) const {
    return m_core->run(std::move(handler));
}

Result<Shell> Builder::build(ShellConfig config) {
    // The moves strip the builder of its services, handler, setup and state, so it is good for one
    // build. The backend is not moved, as it is needed right below.
    auto core = std::make_shared<Core>(m_backend, std::move(config), std::move(m_services),
                                       std::move(m_handler), std::move(m_setup), std::move(m_state));
    // Attached before the services start, so that a service's start meets a backend that already
    // has its core.
    m_backend->attach(core);
    auto started = core->start_services();
    if (!started)
        return Result<Shell>::failure(started.error());
    return Shell(core);
}

} // namespace varnok::shell
