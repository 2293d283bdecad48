// The program's entry executable. A second launch must cost about as little as a process start,
// so the single-instance hand-over runs here, before any GUI library is loaded. When no instance
// runs, this process becomes the running instance: it binds the socket and execs the GUI program
// next to it, which takes the listening socket over through the environment.

#include "launcher/instance.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef VARNOK_IDENTIFIER
#error "VARNOK_IDENTIFIER must name the application identifier"
#endif
#ifndef VARNOK_GUI_NAME
#error "VARNOK_GUI_NAME must name the GUI executable"
#endif

namespace {

// The GUI executable lives in the folder of this one, found from its real path.
std::string gui_path() {
    std::string self(4096, '\0');
    ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0)
        return {};
    self.resize(static_cast<size_t>(length));
    size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return {};
    return self.substr(0, slash + 1) + VARNOK_GUI_NAME;
}

} // namespace

int main(int argc, char** argv) {
    using namespace varnok::instance;

    const std::string path = socket_path("/tmp/", VARNOK_IDENTIFIER);
    const std::string message = encode_launch_message(current_launch(argc, argv));
    Claim claim = claim_or_hand_over(path, message, /*inheritable=*/true);
    if (claim.kind == Claim::Kind::HandedOver)
        return 0;

    std::string decision =
        claim.kind == Claim::Kind::Listening ? std::to_string(claim.listener.fd) : std::string(kUnguarded);
    setenv(kListenerFdVariable, decision.c_str(), 1);

    std::string gui = gui_path();
    if (!gui.empty())
        execv(gui.c_str(), argv);
    int error = errno;
    if (claim.kind == Claim::Kind::Listening)
        remove_socket_file(claim.listener);
    std::fprintf(stderr, "varnok-desktop: cannot start %s: %s\n", gui.empty() ? VARNOK_GUI_NAME : gui.c_str(),
                 std::strerror(error));
    return 127;
}
