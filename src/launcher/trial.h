#pragma once

// The launcher's side of a freshly updated version's trial (see update/trial.h): it runs the version on
// trial as a child and watches how it ends, and after the second abnormal end before the version has
// proven itself it puts the previous bundle back and starts that instead.

#include "launcher/instance.h"
#include "result.h"
#include "update/trial.h"

#include <filesystem>
#include <string>
#include <vector>

namespace varnok::launcher {

struct TrialStart {
    std::filesystem::path bundle; // the installed bundle, on trial
    std::string gui;              // its GUI executable
    std::string identifier;       // names the data folder
    std::string socket_path;      // the single-instance socket, claimed again before each new start
    std::string launch_message;
    // Runs the previous bundle's privileged helper where this user may not change the bundle's folder.
    std::vector<std::string> elevate = {"/usr/bin/pkexec"};
};

// Runs the GUI on trial; returns the exit code to end with, or does not return (the restored version's
// GUI replaces this process). `claim` is this launch's single-instance claim.
int run_on_trial(const TrialStart& start, const trial::Record& record, instance::Claim claim, char** argv);

// The rollback through the administrator prompt: the previous bundle's own helper, run with `elevate`,
// swaps it back. Asked only when the helper and every folder above it are root's and writable by nobody
// else. The error says why it did not happen.
Status<> elevated_rollback(const std::filesystem::path& bundle, const std::vector<std::string>& elevate);

// Passes this launch's single-instance decision to the program it starts (see instance.h).
void hand_claim_on(const instance::Claim& claim);

} // namespace varnok::launcher
