/*
 * Answers the calls a page sends to the program and carries events from the program or a page to
 * the windows. handle_page_call takes a call through the access check, the decoding of its
 * arguments, the event commands and last the program's handler; the first step that settles the
 * call ends it. Events sent by a page and by the program pass the same check of name and payload,
 * then go through on_main to the window's hooks. Queued deliveries copy what they need and hold
 * the core weakly, so they do nothing once it is gone.
 */
#include "shell/core.h"

#include <exception>
#include <optional>
#include <string>

namespace varnok::shell {

bool is_local_address(std::string_view address) {
    // The size is tested first, which keeps the index of the colon inside the view. What follows
    // the colon plays no part in the answer.
    if (address.size() <= kLocalScheme.size() || address[kLocalScheme.size()] != ':')
        return false;
    // Only the address is folded to lower case, so kLocalScheme itself has to be in lower case to
    // match.
    for (size_t i = 0; i < kLocalScheme.size(); ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kLocalScheme[i])
            return false;
    }
    return true;
}

std::string Core::refusal_text(std::string_view command) const {
    if (m_config.access.refusal)
        return m_config.access.refusal(command);
    return "Command " + std::string(command) + " refused";
}

static bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        // Written as ASCII ranges, the test does not depend on the locale and refuses the bytes of
        // a multi-byte UTF-8 character.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

static std::string invalid_event_name(std::string_view name) {
    return "invalid event name `" + std::string(name) +
           "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed";
}

// Payloads are held to the bounds of page arguments before anything copies or serializes them: both
// recurse into the value.
static std::optional<std::string> event_refusal(std::string_view event, const Json& payload) {
    // The name goes first because the payload's error text quotes it, by then known to hold only
    // the allowed characters.
    if (!valid_event_name(event))
        return invalid_event_name(event);
    if (auto refusal = page_value_refusal(payload))
        return "invalid payload for event `" + std::string(event) + "`: " + *refusal;
    return std::nullopt;
}

Status<> Core::emit(std::string_view event, const Json& payload) {
    // A bad event fails at once, in the caller. Success says only that the delivery was handed to
    // on_main, not that a window got the event.
    if (auto refusal = event_refusal(event, payload))
        return Status<>::failure(*refusal);
    // Queued work holds the shell weakly: work the loop never ran must not keep it alive after the run.
    on_main([weak = weak_from_this(), event = std::string(event), payload] {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& window : self->windows())
            window->hooks().deliver_event(event, payload);
    });
    return success();
}

Status<> Core::emit_to(std::string_view target, std::string_view event, const Json& payload) {
    if (auto refusal = event_refusal(event, payload))
        return Status<>::failure(*refusal);
    on_main([weak = weak_from_this(), target = std::string(target), event = std::string(event), payload] {
        auto self = weak.lock();
        if (!self)
            return;
        // The label is looked up when the job runs, not when emit_to is called. Without such a
        // window the event is dropped, and the caller has already been told success.
        if (auto window = self->find_window(target))
            window->hooks().deliver_event(event, payload);
    });
    return success();
}

// `taken` gets false for a refused event or an unknown window, otherwise the window's own answer.
// It is not called once the core is gone, so nobody may block on it, and it has to be callable,
// since it is not tested for being empty.
void Core::emit_to_listener(std::string_view target, std::string_view event, const Json& payload,
                            std::function<void(bool taken)> taken) {
    if (event_refusal(event, payload)) {
        on_main([taken = std::move(taken)] { taken(false); });
        return;
    }
    // The job is mutable so that it can move `taken` on into the answer's callback; it is
    // therefore good for one run.
    on_main([weak = weak_from_this(), target = std::string(target), event = std::string(event), payload,
             taken = std::move(taken)]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        auto window = self->find_window(target);
        if (!window)
            return taken(false);
        // Answered through the core, so that an answer after the run reaches nobody.
        window->hooks().deliver_event_to_listener(event, payload,
                                                  [weak, taken = std::move(taken)](bool took) {
                                                      if (auto core = weak.lock())
                                                          taken(took);
                                                  });
    });
}

// True means the command was one of the event commands and its reply is settled, by a rejection
// too. The program's handler therefore does not see these names.
bool Core::serve_event_command(PageCall& call) {
    const auto& command = call.command;
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to")
        return false;
    const Json& args = call.args;
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (args.is_object() && args.contains(key) && args[key].is_string())
            return args[key].get<std::string>();
        return std::nullopt;
    };
    auto event = text_arg("event");
    if (!event) {
        call.reply.reject("invalid args `event` for command `" + command + "`: missing or not a string");
        return true;
    }
    // listen and unlisten have no other check of the name; emit and emit_to test it again for
    // callers that do not come through here.
    if (!valid_event_name(*event)) {
        call.reply.reject(invalid_event_name(*event));
        return true;
    }
    // An absent payload is an ordinary call: the page's emit('ready') passes undefined, which
    // JSON.stringify leaves out.
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
    if (command == "listen") {
        // The shell keeps no list of listeners, it only gives out the number. The page script
        // files its handler under it.
        call.reply.resolve(m_next_listener++);
        // After the answer, which adds the listener in the page: what the program sends on this comes
        // later, and finds it.
        on_main([weak = weak_from_this(), window = call.window, event = *event] {
            if (auto self = weak.lock())
                self->run_event(
                    RunEvent{.kind = RunEvent::Kind::PageListens, .label = window, .event = event});
        });
    } else if (command == "unlisten") {
        // There is nothing to remove on this side: the page drops its handler before it sends this
        // command.
        call.reply.resolve(nullptr);
    } else if (command == "emit") {
        if (auto emitted = emit(*event, payload); !emitted)
            call.reply.reject(emitted.error());
        else
            call.reply.resolve(nullptr);
    } else {
        auto target = text_arg("target");
        if (!target) {
            call.reply.reject("invalid args `target` for command `emit_to`: missing or not a string");
            return true;
        }
        if (auto emitted = emit_to(*target, *event, payload); !emitted)
            call.reply.reject(emitted.error());
        else
            call.reply.resolve(nullptr);
    }
    return true;
}

// Gives the reason for a refusal, or nothing when the call may go on. A byte body is only measured
// here, and one of exactly max_bytes passes; JSON text is parsed into call.args.
std::optional<std::string> Core::decode_arguments(PageCall& call) {
    const PageArgsLimits limits;
    if (call.raw && call.raw->size() > limits.max_bytes)
        return "larger than " + std::to_string(limits.max_bytes) + " bytes";
    if (!call.args_text)
        return std::nullopt;
    // The text leaves the call before the parse, so the call does not carry both forms, and a
    // failed parse does not put it back.
    std::string text = std::move(*call.args_text);
    call.args_text.reset();
    // Caught here so that handle_page_call can put the command's name in front of the parser's
    // words.
    try {
        call.args = parse_page_args(text, &call.duplicate_keys, limits);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void Core::handle_page_call(PageCall call) {
    // The event commands rely on this: m_next_listener is advanced without a lock.
    expect_main_thread(*m_backend, "a page call handled off the main thread");
    try {
        const auto& allows = m_config.access.allows;
        // Without a rule every call is refused, the event commands included.
        if (!allows || !allows(call.command, call.window, call.page)) {
            call.reply.reject(refusal_text(call.command));
            return;
        }
        // Decoded only now: a page the access list refuses gets no work done on what it sent.
        if (auto refusal = decode_arguments(call)) {
            call.reply.reject("invalid arguments for command " + call.command + ": " + *refusal);
            return;
        }
        if (serve_event_command(call))
            return;
        Shell app = shell();
        // After true nothing here answers any more, so the handler owns the reply; false leads to
        // the "not found" rejection.
        if (m_handler && m_handler(app, call))
            return;
        call.reply.reject("Command " + call.command + " not found");
    } catch (const std::exception& error) {
        call.reply.reject(std::string(error.what()));
    } catch (...) {
        // What is not a std::exception has no text to pass on, yet the page's promise still gets
        // an answer.
        call.reply.reject("internal error");
    }
}

} // namespace varnok::shell
