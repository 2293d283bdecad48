// Installs a downloaded update with administrator rights. Started only through the system's
// authentication prompt by the program itself, with an argument vector:
//   varnok-update-install ARCHIVE BUNDLE PUBKEY SIGNATURE VERSION
// The archive is verified again here, since its file could have changed since the program checked it.
#include "update/install.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: varnok-update-install ARCHIVE BUNDLE PUBKEY SIGNATURE VERSION\n", stderr);
        return 2;
    }
    auto result = varnok::update::run_privileged_install(argv[1], argv[2], {argv[3], argv[4], argv[5]});
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
