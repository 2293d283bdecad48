// What the program does once in a run when its main window has loaded a page, for the launcher tests'
// stand-in GUIs: trial_page_probe BUNDLE counts the page for this user (XDG_DATA_HOME).
#include "update/trial.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trial_page_probe BUNDLE\n");
        return 2;
    }
    auto data_dir = varnok::trial::data_dir_for("net.varnok.desktop");
    if (!data_dir)
        return 1;
    varnok::trial::page_loaded(argv[1], *data_dir);
    return 0;
}
