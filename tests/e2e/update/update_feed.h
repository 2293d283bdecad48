#pragma once

// What the update tests share: the folder the build fills with the test bundles, the signed feed and
// the feed's certificate, and the local HTTPS feed itself on its fixed port (the port is part of the
// endpoint built into the program).

#include "e2e.h"

#include <filesystem>

#ifndef VARNOK_UPDATE_E2E_DIR
#error "VARNOK_UPDATE_E2E_DIR must name the folder of the test bundles and the feed"
#endif

namespace varnok::e2e {

inline const std::filesystem::path kBuilt = VARNOK_UPDATE_E2E_DIR;
inline constexpr int kFeedPort = VARNOK_UPDATE_E2E_PORT;

// Serves `feed` (a manifest and its archives) over HTTPS with the build's test certificate.
inline Status<> start_feed(Session& session, const std::filesystem::path& feed) {
    return session.start_server({kFeedPort,
                                 {},
                                 {},
                                 {"--https", "--cert", (kBuilt / "tls" / "server.pem").string(), "--key",
                                  (kBuilt / "tls" / "server.key").string(), "--feed", feed.string(),
                                  "--quiet"}});
}

} // namespace varnok::e2e
