/*
 * Makes the plugins for the platform services. Most are a SimplePlugin given a name and a page
 * script; the updater has a class of its own because it also has something to check when it
 * starts.
 */
#include "shell/services.h"
#include "shell/page_scripts.h"
#include "update/updater.h"

namespace varnok::shell {

namespace {

class UpdaterPlugin final : public SimplePlugin {
public:
    UpdaterPlugin() : SimplePlugin("updater", {}) {}
    Status<> start(AppHandle& app) override {
        // The outcome of the check is the outcome of the start, so a refused endpoint shows here.
        return update::check_endpoints_secure(app.config().updater.endpoints);
    }
};

} // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<SimplePlugin>("dialog", dialog_page_script()); }
std::unique_ptr<Plugin> make_notification_plugin() {
    return std::make_unique<SimplePlugin>("notification", notification_page_script());
}
std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<SimplePlugin>("opener", opener_page_script()); }
std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<SimplePlugin>("process", std::string()); }
std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

} // namespace varnok::shell
