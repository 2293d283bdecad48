/*
 * Makes the dialog, notification, opener and updater services, which hand the shell little more
 * than a name and a page script fixed at construction. Starting one does nothing and succeeds,
 * except for the updater, which has no script and whose start is a check of its configured
 * endpoints.
 */
#include "services/services.h"
#include "config/config.h"
#include "services/page_scripts.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace varnok::services {

namespace {

class ScriptService : public shell::Service {
  public:
    ScriptService(std::string name, std::string page_script)
        : m_name(std::move(name)), m_page_script(std::move(page_script)) {}
    std::string_view name() const override { return m_name; }
    Status<> start(shell::Shell&) override { return success(); }
    std::string page_script() const override { return m_page_script; }

  private:
    std::string m_name;
    std::string m_page_script;
};

class UpdaterService final : public ScriptService {
  public:
    UpdaterService() : ScriptService("updater", {}) {}
    // The result of the check is returned unchanged, so a refused endpoint makes the service's
    // start fail instead of surfacing later.
    Status<> start(shell::Shell& app) override {
        return update::check_endpoints_secure(config::program_config(app).updater.endpoints);
    }
};

} // namespace

std::unique_ptr<shell::Service> make_dialog_service() {
    return std::make_unique<ScriptService>("dialog", dialog_page_script());
}
std::unique_ptr<shell::Service> make_notification_service() {
    return std::make_unique<ScriptService>("notification", notification_page_script());
}
std::unique_ptr<shell::Service> make_opener_service() {
    return std::make_unique<ScriptService>("opener", opener_page_script());
}
std::unique_ptr<shell::Service> make_updater_service() {
    return std::make_unique<UpdaterService>();
}

} // namespace varnok::services
