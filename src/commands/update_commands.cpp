#include "commands/update_commands.h"
#include "desktop_error.h"

namespace varnok {

// Replaced by the updater's commands.
void check_for_update_task(shell::AppHandle, shell::PageCall call) {
    call.reply.reject(DesktopError::update_failed("not available in this build").text());
}

void install_update_task(shell::AppHandle, shell::PageCall call) {
    call.reply.reject(DesktopError::update_failed("not available in this build").text());
}

} // namespace varnok
