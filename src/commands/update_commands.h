#pragma once

#include "shell/shell.h"

namespace varnok {

// The two update commands run as tasks on the task runner; each answers its call when it ends.
void check_for_update_task(shell::Shell app, shell::PageCall call);
void install_update_task(shell::Shell app, shell::PageCall call);

} // namespace varnok
