#pragma once

// The D-Bus test peers beside the real program in an end-to-end session, and the window checks the
// tray and notification tests share.

#include "e2e.h"
#include "peer_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace varnok::testing {

inline std::map<std::string, std::string> session_bus_env(const e2e::Session& session) {
    return {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
}

// Starts a peer on the session's bus and waits until it owns its name.
inline std::unique_ptr<PeerProcess> start_session_peer(const e2e::Session& session,
                                                       std::vector<std::string> argv) {
    auto peer = PeerProcess::start(argv, session_bus_env(session));
    if (peer && !peer->wait_event("ready"))
        return nullptr;
    return peer;
}

// A panel that shows tray icons: with it on the bus, a close with background running hides the window
// (without one, the program minimizes it instead).
inline std::unique_ptr<PeerProcess> start_tray_host(const e2e::Session& session) {
    return start_session_peer(session, {peer_program("varnok-test-tray-host")});
}

// The tray host of a test that closes the window into the background: started before the program, then
// waited on until the program's icon is registered, so that the program has seen the host too.
class TrayHost {
  public:
    void start(const e2e::Session& session) {
        m_peer = start_tray_host(session);
        ASSERT_TRUE(m_peer) << "the test tray host did not start";
    }
    void wait_registered() { ASSERT_TRUE(m_peer && m_peer->wait_event("registered", 90s)); }

  private:
    std::unique_ptr<PeerProcess> m_peer;
};

inline bool window_visible(const e2e::Session& session, const std::string& title) {
    return session.window_visible(title);
}

// Polls until the window is no longer shown.
inline bool wait_window_hidden(const e2e::Session& session, const std::string& title,
                               std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!window_visible(session, title))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Asks the window manager to close the window, as its close button does.
inline bool request_close(const e2e::Session& session, const std::string& window_id) {
    return session.close_window(window_id);
}

inline std::filesystem::path settings_file(const e2e::Session& session) {
    return session.data_home() / "net.varnok.desktop" / "desktop-settings.json";
}

// The desktop settings file, parsed; nothing while it is absent or unreadable.
inline std::optional<Json> read_settings(const e2e::Session& session) {
    std::ifstream file(settings_file(session));
    if (!file)
        return std::nullopt;
    Json json = Json::parse(file, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

// The settings file as the program leaves it once the page has turned background running on or off.
inline void write_background_setting(const e2e::Session& session, bool enabled) {
    auto settings = settings_file(session);
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << "{\"backgroundEnabled\": " << (enabled ? "true" : "false") << "}";
}

} // namespace varnok::testing
