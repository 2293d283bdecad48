#include "services/update_trial.h"

#include "config/config.h"
#include "update/trial.h"
#include "update/version.h"

#include <sys/stat.h>

namespace varnok::services {

namespace {

// The rollback this program has to tell of: one that put back this very version. A version newer than the
// one put back was installed since, and forgets it.
std::optional<trial::RolledBack> rollback_to_tell(const shell::Shell& app,
                                                  const std::filesystem::path& data_dir) {
    auto rolled_back = trial::read_rolled_back(data_dir);
    if (!rolled_back)
        return std::nullopt;
    const auto& version = config::program_config(app).version;
    if (rolled_back->running == version)
        return rolled_back->announced ? std::nullopt : rolled_back;
    auto mine = update::Version::parse(version);
    auto restored = update::Version::parse(rolled_back->running);
    if (mine && restored && update::compare(*mine, *restored) > 0)
        trial::remove_rolled_back(data_dir);
    return std::nullopt;
}

void count_the_page(const shell::Shell& app) {
    auto executable = app.executable_path();
    auto data_dir = app.app_data_dir();
    if (!executable || !data_dir)
        return;
    // <bundle>/bin/<program>, and only a folder that is provably a bundle.
    const auto bundle = executable->parent_path().parent_path();
    struct stat st {};
    if (lstat(bundle.c_str(), &st) == 0 && trial::is_owned_bundle(bundle, st.st_uid))
        trial::page_loaded(bundle, *data_dir);
    (void)rollback_to_tell(app, *data_dir);
}

} // namespace

void UpdateTrialService::run_event(shell::Shell& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::PageLoaded && event.label == "main" && !m_page_counted) {
        m_page_counted = true;
        // Removing a bundle is disk work: off the main thread.
        app.spawn([app] { count_the_page(app); });
    } else if (event.kind == shell::RunEvent::Kind::PageListens && event.event == trial::kRolledBackEvent &&
               !m_told && !m_telling) {
        announce(app, event.label);
    }
}

void UpdateTrialService::announce(shell::Shell& app, const std::string& window) {
    m_telling = true;
    // The service outlives every job and main-thread call of the run: the shell owns it and joins them.
    app.spawn([this, app, window] {
        auto data_dir = app.app_data_dir();
        auto rolled_back = data_dir ? rollback_to_tell(app, *data_dir) : std::nullopt;
        if (!rolled_back) {
            app.run_on_main([this] {
                m_telling = false;
                m_told = true; // nothing to tell in this run
            });
            return;
        }
        shell::Json payload = shell::Json::object();
        payload["failed"] = rolled_back->failed;
        payload["running"] = rolled_back->running;
        // Held weakly: an answer that never comes must not keep the shell.
        app.emit_to_listener(
            window, trial::kRolledBackEvent, payload,
            [this, weak = app.weak(), dir = *data_dir, told = *rolled_back](bool taken) mutable {
                m_telling = false;
                if (!taken)
                    return; // the next listener is told
                m_told = true;
                told.announced = true;
                if (auto shell = weak.lock())
                    shell->spawn([dir, told] { (void)trial::write_rolled_back(dir, told); });
            });
    });
}

} // namespace varnok::services
