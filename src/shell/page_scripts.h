#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::shell {

// The shell's own page-side interface (window.varnokDesktop), injected at document start into the top
// frame of the main window's pages, before the services' scripts.
std::string bridge_page_script();

// What the interface posts to the shell's message handler for one call: one text,
//   <token> "\n" <kind> <body> "\n" <command>
// where kind "a" makes the body the arguments' JSON text and "r" the Base64 text of a byte body. A
// text crosses from the page to the shell for a fraction of an object's cost, and no page setter can
// watch it being built. Neither the token, nor JSON text, nor Base64 holds a line break, so the command
// comes last and may hold any character.
struct PageMessage {
    std::string_view token;
    std::string_view command;
    std::string_view body;
    bool raw = false;
};

// The parts of a message (views into `text`), or nothing when it is not one.
std::optional<PageMessage> parse_page_message(std::string_view text);

// The bytes of a byte body's Base64 text, or nothing when it is not Base64: only the alphabet, a
// length that is a multiple of four, and at most two padding characters at the end.
std::optional<std::string> decode_base64_body(std::string_view text);

} // namespace varnok::shell
