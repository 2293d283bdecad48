#include "shell/deep_link.h"

namespace varnok::shell {

void DeepLinkPlugin::run_event(AppHandle& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Opened)
        report(app, event.urls);
}

void DeepLinkPlugin::report(AppHandle& app, const std::vector<std::string>& urls) {
    (void)app.emit("deep-link://new-url", Json(urls));
    std::lock_guard guard(m_lock);
    m_current = urls;
}

std::vector<std::string> DeepLinkPlugin::current() const {
    std::lock_guard guard(m_lock);
    return m_current;
}

} // namespace varnok::shell
