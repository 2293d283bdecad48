#pragma once

// The launcher's side of a freshly updated version's trial (see update/trial.h): it runs the version on
// trial as a child and watches how it ends, and after the second abnormal end before the version has
// proven itself it puts the previous bundle back and starts that instead.

#include "launcher/instance.h"
#include "result.h"
#include "update/trial.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// A test build sets shorter times; the product has no way to change them.
#ifndef VARNOK_TRIAL_PAGE_LIMIT_MS
#define VARNOK_TRIAL_PAGE_LIMIT_MS 120000
#endif
#ifndef VARNOK_TRIAL_END_GRACE_MS
#define VARNOK_TRIAL_END_GRACE_MS 5000
#endif
#ifndef VARNOK_TRIAL_UPTIME_MS
#define VARNOK_TRIAL_UPTIME_MS 600000
#endif

namespace varnok::launcher {

// A start on trial whose main window has loaded no page by then hangs: it is ended and counts as an
// abnormal end. A cold start of the web engine from a slow disk takes some tens of seconds and a page that
// cannot be reached gets the offline page as soon as its load fails, so a start that works passes this
// well; and two hung starts with their grace still end in a rollback within five minutes.
inline constexpr std::chrono::milliseconds kPageTimeLimit{VARNOK_TRIAL_PAGE_LIMIT_MS};
// How long a version on trial has to end after a TERM (from the time limit, or passed on from outside)
// before it is killed. One that needs the KILL hung, and that counts.
inline constexpr std::chrono::milliseconds kEndGrace{VARNOK_TRIAL_END_GRACE_MS};
// A run that stays up this long after its page loaded proves the version as a second run with a page
// would: the crashes an update brings show at start-up and in the first minutes of use, and a user who
// keeps the program open for hours should not keep a previous bundle for as long.
inline constexpr std::chrono::milliseconds kProvingUptime{VARNOK_TRIAL_UPTIME_MS};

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

// Whether this process has children: a process that an update restart turned into the launcher inherits
// the previous program's (its web engine's processes), which end soon after. Reaps those already ended.
bool has_children();

// Runs the GUI as a child and reaps every child of this process until it ends, then ends the same way.
// For a launch that inherited children: exec'ing the GUI would leave them as zombies for its whole run.
int run_reaping(const std::string& gui, instance::Claim claim, char** argv);

// Replaces this process with the GUI, or where it has children runs it through run_reaping. Returns only
// in that case, or when the GUI cannot be started.
int start_gui(const std::string& gui, instance::Claim claim, char** argv);

// A second launch that handed over while the installed version is on trial says so on standard error:
// that version may not have shown its window yet.
void tell_of_trial(const std::filesystem::path& bundle, std::string_view identifier);

// The rollback through the administrator prompt: the previous bundle's own helper, run with `elevate`,
// swaps it back. Asked only when the helper and every folder above it are root's and writable by nobody
// else. The error says why it did not happen.
Status<> elevated_rollback(const std::filesystem::path& bundle, const std::vector<std::string>& elevate);

// Passes this launch's single-instance decision to the program it starts (see instance.h).
void hand_claim_on(const instance::Claim& claim);

} // namespace varnok::launcher
