#include "services/update_trial.h"

#include "config/config.h"
#include "update/trial.h"

#include <sys/stat.h>

namespace varnok::services {

namespace {

void prove_and_announce(const shell::Shell& app) {
    auto executable = app.executable_path();
    auto data_dir = app.app_data_dir();
    if (!executable || !data_dir)
        return;
    // <bundle>/bin/<program>, and only a folder that is provably a bundle.
    const auto bundle = executable->parent_path().parent_path();
    struct stat st {};
    if (lstat(bundle.c_str(), &st) == 0 && trial::is_owned_bundle(bundle, st.st_uid))
        trial::prove(bundle, *data_dir);

    auto rolled_back = trial::read_rolled_back(*data_dir);
    if (!rolled_back || rolled_back->announced || rolled_back->running != config::program_config(app).version)
        return;
    shell::Json payload = shell::Json::object();
    payload["failed"] = rolled_back->failed;
    payload["running"] = rolled_back->running;
    (void)app.emit(trial::kRolledBackEvent, payload);
    rolled_back->announced = true;
    (void)trial::write_rolled_back(*data_dir, *rolled_back);
}

} // namespace

void UpdateTrialService::run_event(shell::Shell& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::PageLoaded || event.label != "main" || m_proven)
        return;
    m_proven = true;
    // Removing a bundle is disk work: off the main thread.
    app.spawn([app] { prove_and_announce(app); });
}

} // namespace varnok::services
