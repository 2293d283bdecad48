#pragma once

// The command dispatcher: the program's eight page commands, their argument decoding and the bodies
// that have no module of their own.

#include "desktop_error.h"
#include "shell/shell.h"

#include <optional>
#include <string>

namespace varnok {

using Json = shell::Json;

// Answers the call (now, or from a task) and returns true for the program's eight command names;
// returns false and leaves the reply alone for any other name.
bool dispatch_command(shell::Shell& app, shell::PageCall& call);

// "invalid args `key` for command `"name"`: message"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);

// Decodes the value under `key` of the call's arguments as the type asks; the error is the whole
// argument error text.
Result<bool> decode_bool_arg(const shell::PageCall& call, std::string_view key);
Result<std::string> decode_string_arg(const shell::PageCall& call, std::string_view key);

struct NativeNotificationRequest {
    std::string notification_id;
    std::string title;
    std::string body;
    std::optional<std::string> link;
};
Result<NativeNotificationRequest> decode_notification_request_arg(const shell::PageCall& call,
                                                                  std::string_view key);

// Command bodies. A failure is the text the page receives.
using CommandResult = Result<Json>;

Json desktop_context();
// Sends the exit request with code 0; when the loop cannot take it, ends the process at once.
void quit_application(shell::Shell& app);
CommandResult open_external_url(shell::Shell& app, const std::string& url);
// Answers `reply` when the notification service has the outcome of the post.
void show_native_notification(shell::Shell& app, const NativeNotificationRequest& request,
                              shell::Reply reply);

} // namespace varnok
