#include "services/deep_link.h"

#include "url/url.h"

namespace varnok::services {

void DeepLinkService::run_event(Shell& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Opened)
        report(app, event.urls);
}

void DeepLinkService::report(Shell& app, const std::vector<std::string>& urls) {
    std::vector<std::string> normalised;
    for (const auto& address : urls)
        if (auto parsed = url::parse(address))
            normalised.push_back(parsed->serialize());
    if (normalised.empty())
        return;
    (void)app.emit("deep-link://new-url", Json(normalised));
    std::lock_guard guard(m_lock);
    m_current = std::move(normalised);
}

std::vector<std::string> DeepLinkService::current() const {
    std::lock_guard guard(m_lock);
    return m_current;
}

} // namespace varnok::services
