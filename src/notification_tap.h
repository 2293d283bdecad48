#pragma once

// A click on the body of one of the program's notices reaches the activation listeners as the action
// "tap"; what the click leads to travels in the notice's `extra` entries.

#include "shell/json.h"

#include <string_view>

namespace varnok {

inline constexpr std::string_view kTapAction = "tap";

// The `extra` object of the notice a tap activated; null for any other action and for an event not
// shaped as the notification service hands them over. Points into `event`.
const shell::Json* tapped_extra(const shell::Json& event);

} // namespace varnok
