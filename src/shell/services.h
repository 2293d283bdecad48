#pragma once

// The services the program installs that keep no state of their own here: their platform side lives
// in the backend, and the page scripts they bring come from page_scripts.h.

#include "shell/shell.h"

namespace varnok::shell {

class SimplePlugin : public Plugin {
public:
    SimplePlugin(std::string name, std::string page_script)
        : m_name(std::move(name)), m_page_script(std::move(page_script)) {}
    std::string_view name() const override { return m_name; }
    Status<> start(AppHandle&) override { return success(); }
    std::string page_script() const override { return m_page_script; }

private:
    std::string m_name;
    std::string m_page_script;
};

std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_notification_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_process_plugin();
// Refuses at start an endpoint that does not use HTTPS.
std::unique_ptr<Plugin> make_updater_plugin();

} // namespace varnok::shell
