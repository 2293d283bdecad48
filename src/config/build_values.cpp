/*
 * Turns the build's VARNOK_ macros into functions, so callers need none of the macros themselves.
 * Text comes back as a view, so each text macro has to expand to something that outlives the call,
 * such as a string literal.
 */
#include "config/build_values.h"

namespace varnok::config::build {

std::string_view version() {
    return VARNOK_VERSION;
}
std::string_view identifier() {
    return VARNOK_IDENTIFIER;
}
bool dev_build() {
    return VARNOK_DEV;
}
std::string_view service_origin() {
    return VARNOK_SERVICE_ORIGIN;
}
std::string_view api_origin() {
    return VARNOK_API_ORIGIN;
}
std::string_view cdn_origin() {
    return VARNOK_CDN_ORIGIN;
}
std::string_view dev_origin() {
    return VARNOK_DEV_ORIGIN;
}
std::string_view dev_api_origin() {
    return VARNOK_DEV_API_ORIGIN;
}
std::string_view updater_endpoint() {
    return VARNOK_UPDATER_ENDPOINT;
}
std::string_view updater_pubkey() {
    return VARNOK_UPDATER_PUBKEY;
}
std::string_view updater_next_pubkey() {
    return VARNOK_UPDATER_NEXT_PUBKEY;
}
std::string_view updater_ca_file() {
    return VARNOK_UPDATER_CA_FILE;
}

} // namespace varnok::config::build
