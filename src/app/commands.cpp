/*
 * Answers the calls a page makes to the program by command name. A call's arguments are decoded
 * first, and a decoding error is sent back as a rejection before the command does any work. Quick
 * commands are answered before the dispatcher returns, the notification command passes its reply
 * on to the code that shows it, and the two update commands move the whole call into a spawned
 * task. The decoders build their error texts from shared helpers, so that errors have one form for
 * all commands.
 */
#include "app/commands.h"
#include "commands/settings.h"
#include "commands/update_commands.h"
#include "config/build_values.h"

namespace varnok {

namespace {

// Quotes and escapes the text as a JSON string, so the quote marks are part of the result.
std::string json_quoted(std::string_view text) {
    return Json(std::string(text)).dump();
}

// The JSON library's type error: the value found and the type expected.
std::string invalid_type(const Json& value, std::string_view expected) {
    std::string found;
    // Scalars are shown with their value, arrays and objects only by kind, which keeps large input
    // out of the message. The number 5 for a boolean gives "invalid type: integer `5`, expected a
    // boolean". Strings carry the double quotes of dump() in place of backticks.
    switch (value.type()) {
    case Json::value_t::null:
        found = "null";
        break;
    case Json::value_t::boolean:
        found = "boolean `" + value.dump() + "`";
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        found = "integer `" + value.dump() + "`";
        break;
    case Json::value_t::number_float:
        found = "floating point `" + value.dump() + "`";
        break;
    case Json::value_t::string:
        found = "string " + value.dump();
        break;
    case Json::value_t::array:
        found = "sequence";
        break;
    case Json::value_t::object:
        found = "map";
        break;
    default:
        found = "value";
        break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

// Finds the argument's value; the error is the decoder's message.
Result<const Json*> find_arg(const shell::PageCall& call, std::string_view key) {
    // A bytes payload has no named members, so it is refused before `args` is looked at.
    if (call.raw)
        return Result<const Json*>::failure("command " + json_quoted(call.command) +
                                            " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload");
    if (!call.args.is_object() || !call.args.contains(std::string(key)))
        return Result<const Json*>::failure("command " + json_quoted(call.command) +
                                            " missing required key " + std::string(key));
    // The pointer leads into `call.args`: it holds only while the call is alive and not moved
    // from. The presence check above is required, because operator[] on a const object must not be
    // given a missing key.
    return &call.args[std::string(key)];
}

// `is` is the JSON type test that must pass before get<T>() runs, since get throws on a wrong
// type. Nothing is converted: the string "true" is not accepted as a boolean.
template <class T>
Result<T> typed_arg(const shell::PageCall& call, std::string_view key, bool (Json::*is)() const noexcept,
                    std::string_view expected) {
    auto value = find_arg(call, key);
    if (!value)
        return Result<T>::failure(invalid_args_text(key, call.command, value.error()));
    if (!((**value).*is)())
        return Result<T>::failure(invalid_args_text(key, call.command, invalid_type(**value, expected)));
    return (*value)->template get<T>();
}

void answer(shell::PageCall& call, const CommandResult& result) {
    if (result)
        call.reply.resolve(*result);
    else
        call.reply.reject(result.error());
}

Json background_settings(bool enabled) {
    Json reply = Json::object();
    reply["enabled"] = enabled;
    return reply;
}

} // namespace

// The command appears in JSON quotes inside the backticks. A missing flag gives: invalid args
// `enabled` for command `"set-background-enabled"`: command "set-background-enabled" missing
// required key enabled.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
    return "invalid args `" + std::string(key) + "` for command `" + json_quoted(command) +
           "`: " + std::string(message);
}

Result<bool> decode_bool_arg(const shell::PageCall& call, std::string_view key) {
    return typed_arg<bool>(call, key, &Json::is_boolean, "a boolean");
}

Result<std::string> decode_string_arg(const shell::PageCall& call, std::string_view key) {
    return typed_arg<std::string>(call, key, &Json::is_string, "a string");
}

// Accepts the request as an object with named members or as an array in the order notificationId,
// title, body, link. Unknown members of an object are ignored. The first problem found becomes the
// error, and no partly filled request is returned.
Result<NativeNotificationRequest> decode_notification_request_arg(const shell::PageCall& call,
                                                                  std::string_view key) {
    using R = Result<NativeNotificationRequest>;
    constexpr std::string_view kStruct = "struct NativeNotificationRequest";
    auto fail = [&](const std::string& message) {
        return R::failure(invalid_args_text(key, call.command, message));
    };
    auto value = find_arg(call, key);
    if (!value)
        return fail(value.error());
    const Json& request = **value;

    NativeNotificationRequest decoded;
    // These two helpers return the error text, so an empty optional means success.
    auto take_string = [&](const Json& member, std::string& out) -> std::optional<std::string> {
        if (!member.is_string())
            return invalid_type(member, "a string");
        out = member.get<std::string>();
        return std::nullopt;
    };
    auto take_link = [&](const Json& member) -> std::optional<std::string> {
        // A null link counts as no link, the same as leaving the member out of the object form.
        if (member.is_null())
            return std::nullopt;
        if (!member.is_string())
            return invalid_type(member, "a string");
        decoded.link = member.get<std::string>();
        return std::nullopt;
    };

    if (request.is_array()) {
        // The array form has no optional places: without a link the fourth element must still be
        // there, as null.
        if (request.size() != 4)
            return fail("invalid length " + std::to_string(request.size()) + ", expected " +
                        std::string(kStruct) + " with 4 elements");
        // All four elements are decoded before the loop looks at the errors; the list runs left to
        // right, so the earliest wrong element is the one reported.
        for (auto error :
             {take_string(request[0], decoded.notification_id), take_string(request[1], decoded.title),
              take_string(request[2], decoded.body), take_link(request[3])})
            if (error)
                return fail(*error);
        return decoded;
    }
    if (!request.is_object())
        return fail(invalid_type(request, kStruct));

    // Members given twice in the text are refused, as the first one found in field order.
    std::string pointer = "/" + std::string(key);
    // The parsed object holds a single value per name, so repeats can be seen only in
    // `duplicate_keys`. The outer loop runs over the fields: if both "body" and "title" are
    // repeated, "title" is reported, whichever came first in the text. This comes before the check
    // for missing fields.
    for (const char* field : {"notificationId", "title", "body", "link"})
        for (auto& [object, member] : call.duplicate_keys)
            if (object == pointer && member == field)
                return fail("duplicate field `" + member + "`");

    struct Field {
        const char* name;
        std::string* out;
    };
    // Each field is checked for presence and then type before the next one, so a title of the
    // wrong type is reported ahead of a missing body.
    for (auto [name, out] : {Field{"notificationId", &decoded.notification_id},
                             Field{"title", &decoded.title}, Field{"body", &decoded.body}}) {
        if (!request.contains(name))
            return fail("missing field `" + std::string(name) + "`");
        if (auto error = take_string(request[name], *out))
            return fail(*error);
    }
    if (request.contains("link"))
        if (auto error = take_link(request["link"]))
            return fail(*error);
    return decoded;
}

// Only the version comes from the build; the other values are fixed.
Json desktop_context() {
    Json context = Json::object();
    context["productName"] = "Varnok";
    context["version"] = config::build::version();
    context["environment"] = "production";
    context["updateChannel"] = "stable";
    context["signingAvailable"] = false;
    return context;
}

// Cleans up and exits directly only when the exit request returns false. The tray's quit item ends
// the program through here too.
void quit_application(shell::Shell& app) {
    if (!app.request_exit(0))
        app.cleanup_and_exit(0);
}

// True means the name was recognized, even if the call was rejected; false leaves the reply unused
// for the caller to deal with.
bool dispatch_command(shell::Shell& app, shell::PageCall& call) {
    const std::string& name = call.command;
    if (name == "get-background-settings") {
        call.reply.resolve(background_settings(load_background_enabled(app)));
    } else if (name == "set-background-enabled") {
        auto enabled = decode_bool_arg(call, "enabled");
        if (!enabled) {
            call.reply.reject(enabled.error());
            return true;
        }
        // The reply carries the value that the save returned, not the one the page asked for.
        auto saved = save_background_enabled(app, *enabled);
        if (saved)
            call.reply.resolve(background_settings(*saved));
        else
            call.reply.reject(saved.error().text());
    } else if (name == "desktop-context") {
        call.reply.resolve(desktop_context());
    } else if (name == "open-external-url") {
        auto url = decode_string_arg(call, "url");
        if (!url)
            call.reply.reject(url.error());
        else
            answer(call, open_external_url(app, *url));
    } else if (name == "show-native-notification") {
        auto request = decode_notification_request_arg(call, "request");
        if (!request)
            call.reply.reject(request.error());
        else
            show_native_notification(app, *request, call.reply);
    } else if (name == "quit-application") {
        quit_application(app);
        call.reply.resolve(nullptr);
    } else if (name == "check-for-update" || name == "install-update") {
        // The task owns the call from here on, reply included; nobody waits for it.
        auto task = name == "check-for-update" ? &check_for_update_task : &install_update_task;
        // `name` refers into the call, so the task is picked before the call is moved. The weak
        // reference keeps a waiting task from holding the shell alive, and `mutable` allows the
        // captured call to be moved on.
        app.spawn([weak = app.weak(), call = std::move(call), task]() mutable {
            auto app = weak.lock();
            // The shell may be gone before the task starts; the page still gets a rejection
            // instead of waiting without end.
            if (!app) {
                call.reply.reject("the window event loop has ended");
                return;
            }
            task(*app, std::move(call));
        });
    } else {
        return false;
    }
    return true;
}

} // namespace varnok
