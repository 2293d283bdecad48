#pragma once

#include <string_view>

// The values fixed when the program is built (CMake options). They live in one translation unit so
// that a test build can link the same program with values of its own (see varnok_build_values()).
namespace varnok::config::build {

std::string_view version();
// The application identifier; the same in every build of the program.
std::string_view identifier();
bool dev_build();
std::string_view service_origin();
std::string_view api_origin();
std::string_view cdn_origin();
std::string_view dev_origin();
std::string_view dev_api_origin();
std::string_view updater_endpoint();
std::string_view updater_pubkey();
// A second trusted key while the signing key is being replaced; empty when the build has none.
std::string_view updater_next_pubkey();
std::string_view updater_ca_file();

} // namespace varnok::config::build
