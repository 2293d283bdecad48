#include "lib.h"
#include "shell/gtk/make_backend.h"

int main(int argc, char** argv) { return varnok::run(varnok::shell::gtk::make_backend(argc, argv)); }
