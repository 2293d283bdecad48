#pragma once

#include <nlohmann/json.hpp>

namespace varnok::shell {

// Ordered, so that replies keep the member order the program writes.
using Json = nlohmann::ordered_json;

} // namespace varnok::shell
