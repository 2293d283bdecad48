#include "shell/gtk/dbus_services.h"

namespace varnok::shell::gtk {

namespace {

// Placeholder until the StatusNotifierItem tray lands: items exist, nothing is shown.
class PlaceholderItem final : public MenuItem {
public:
    explicit PlaceholderItem(std::string id) : m_id(std::move(id)) {}
    const std::string& id() const override { return m_id; }
    Status<> set_checked(bool) override { return success(); }

private:
    std::string m_id;
};

class PlaceholderTray final : public TrayService {
public:
    Result<std::shared_ptr<MenuItem>> create_item(const MenuItemSpec& spec) override {
        return std::shared_ptr<MenuItem>(std::make_shared<PlaceholderItem>(spec.id));
    }
    Status<> create_tray(TraySpec) override { return success(); }
};

} // namespace

std::unique_ptr<TrayService> make_sni_tray(Core&) { return std::make_unique<PlaceholderTray>(); }

} // namespace varnok::shell::gtk
