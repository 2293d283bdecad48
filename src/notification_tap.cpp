/*
 * Reads an activation event one level at a time and gives up with null at the first field that is
 * missing or of another type.
 */
#include "notification_tap.h"

#include <string>

namespace varnok {

const shell::Json* tapped_extra(const shell::Json& event) {
    if (!event.is_object())
        return nullptr;
    auto action = event.find("actionId");
    // The type test comes first because get_ref throws on a non-string.
    if (action == event.end() || !action->is_string() || action->get_ref<const std::string&>() != kTapAction)
        return nullptr;
    auto notification = event.find("notification");
    if (notification == event.end() || !notification->is_object())
        return nullptr;
    auto extra = notification->find("extra");
    if (extra == notification->end() || !extra->is_object())
        return nullptr;
    return &*extra;
}

} // namespace varnok
