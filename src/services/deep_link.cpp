#include "services/deep_link.h"

#include "url/url.h"

#include <cstdio>
#include <utility>

namespace varnok::services {

namespace {

// The address as one line of the log: control characters escaped, long text cut.
std::string printable(const std::string& address) {
    constexpr size_t kShown = 200;
    std::string text;
    for (unsigned char c : address.substr(0, kShown)) {
        if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 15];
        } else {
            text += char(c);
        }
    }
    if (address.size() > kShown)
        text += "…";
    return text;
}

} // namespace

void DeepLinkService::run_event(Shell& app, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Opened) {
        if (m_page_ready)
            report(app, event.urls);
        else
            m_held.push_back(event.urls);
    } else if (event.kind == RunEvent::Kind::PageLoaded && !event.local_page && !m_page_ready) {
        m_page_ready = true;
        for (const auto& urls : std::exchange(m_held, {}))
            report(app, urls);
    }
}

void DeepLinkService::report(Shell& app, const std::vector<std::string>& urls) {
    std::vector<std::string> normalised;
    for (const auto& address : urls) {
        auto parsed = url::parse(address);
        // The page may navigate to what it receives: a script, a local file or inline data is not
        // an address another program may hand it.
        if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
            std::fprintf(stderr, "deep link dropped: only http and https addresses reach the page: %s\n",
                         printable(address).c_str());
            continue;
        }
        normalised.push_back(parsed->serialize());
    }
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
