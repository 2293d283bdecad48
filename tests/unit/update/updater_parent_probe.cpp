// Stands in for the program in the test that kills it while its updater works: starts the updater for a
// check from a thread of its own, as the program's task runner does, and waits for the answer.
//   varnok-updater-parent-probe UPDATER ENDPOINT CA_FILE
#include "update/updater_process.h"

#include <thread>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    varnok::update::UpdaterRequest request;
    request.current_version = "0.1.5";
    request.endpoints = {argv[2]};
    request.ca_file = argv[3];
    request.stall_timeout = std::chrono::seconds(60);
    bool ok = false;
    std::thread task([&] { ok = varnok::update::run_updater(argv[1], request, {}).ok(); });
    task.join();
    return ok ? 0 : 1;
}
