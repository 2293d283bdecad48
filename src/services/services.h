#pragma once

// The services whose platform side lives in the backend: here they bring their page scripts (and the
// updater its start-up check).

#include "shell/services.h"

#include <memory>

namespace varnok::services {

std::unique_ptr<shell::Service> make_dialog_service();
std::unique_ptr<shell::Service> make_notification_service();
std::unique_ptr<shell::Service> make_opener_service();
// Refuses at start an endpoint that does not use HTTPS.
std::unique_ptr<shell::Service> make_updater_service();

} // namespace varnok::services
