#include "app/app.h"
#include "config/build_values.h"
#include "page_policy.h"
#include "shell/gtk/make_backend.h"
#include "support/nvidia_guard.h"

int main(int argc, char** argv) {
    // Before GTK starts: WebKit reads its renderer choice once, at start.
    varnok::support::apply_nvidia_guard();
    // The run says how it ended; nothing of the shell is left to ask once it has returned. A restart
    // that comes back here could not start the program again, and the backend said why.
    const auto end = varnok::run(varnok::shell::gtk::make_backend(
        argc, argv, std::string(varnok::config::build::identifier()), varnok::page_policy()));
    return end.exit_code;
}
