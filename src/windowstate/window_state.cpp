/*
 * Shows each window passed to window_created, then asks for focus; both results are dropped, so a
 * failed show is not reported and focus is still requested.
 */
#include "windowstate/window_state.h"

namespace varnok::windowstate {

WindowStatePlugin::WindowStatePlugin(uint32_t flags, std::string filename)
    : m_flags(flags), m_filename(std::move(filename)) {}

Status<> WindowStatePlugin::start(shell::AppHandle&) { return success(); }
void WindowStatePlugin::window_created(shell::AppHandle&, shell::Window& window) {
    (void)window.show();
    (void)window.set_focus();
}
void WindowStatePlugin::run_event(shell::AppHandle&, const shell::RunEvent&) {}
void WindowStatePlugin::exit(shell::AppHandle&) {}

} // namespace varnok::windowstate
