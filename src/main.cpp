#include "app/app.h"
#include "config/build_values.h"
#include "page_policy.h"
#include "shell/gtk/make_backend.h"

int main(int argc, char** argv) {
    // The run says how it ended; nothing of the shell is left to ask once it has returned. A restart
    // that comes back here could not start the program again, and the backend said why.
    const auto end = varnok::run(varnok::shell::gtk::make_backend(
        argc, argv, std::string(varnok::config::build::identifier()), varnok::page_policy()));
    return end.exit_code;
}
