// Runs a command in a mount namespace of its own with a private /tmp (see private_tmp.h):
//
//   varnok-private-tmp [--keep PATH]... [--keep-all [--except PATTERN]...] [--show FOLDER NAME]...
//                      -- COMMAND [ARGUMENT]...
//
// --keep keeps the /tmp entry PATH lies in, --keep-all every entry but those matching an --except
// pattern, --show binds FOLDER at /tmp/NAME. The source and build folders always stay reachable.

#include "private_tmp.h"

#include <unistd.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    varnok::test::PrivateTmpOptions options;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string option = argv[at];
        if (option == "--keep" && at + 1 < argc) {
            options.keep.emplace_back(argv[++at]);
        } else if (option == "--keep-all") {
            options.keep_all = true;
        } else if (option == "--except" && at + 1 < argc) {
            options.except.emplace_back(argv[++at]);
        } else if (option == "--show" && at + 2 < argc) {
            options.show.emplace_back(argv[at + 1], argv[at + 2]);
            at += 2;
        } else {
            std::cerr << "varnok-private-tmp: unknown option or missing value: " << option << "\n";
            return 2;
        }
    }
    if (at + 1 >= argc) {
        std::cerr << "usage: varnok-private-tmp [--keep PATH]... [--keep-all [--except PATTERN]...] "
                     "[--show FOLDER NAME]... -- COMMAND [ARGUMENT]...\n";
        return 2;
    }
    if (auto error = varnok::test::enter_own_namespaces(); !error.empty()) {
        std::cerr << "varnok-private-tmp: " << error << "\n";
        return 125;
    }
    if (auto error = varnok::test::make_private_tmp(options); !error.empty()) {
        std::cerr << "varnok-private-tmp: " << error << "\n";
        return 125;
    }
    execvp(argv[at + 1], argv + at + 1);
    std::cerr << "varnok-private-tmp: cannot run " << argv[at + 1] << ": " << std::strerror(errno) << "\n";
    return 127;
}
