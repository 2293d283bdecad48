// Reads JSON lines {"input": "...", "base": "..." | null} and prints our parse of each as a JSON line:
// the URL interface's components, or {"failure": true}.

#include "url/url.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

// Turns each stdin line into exactly one stdout line, in order, so a caller can pair replies with
// requests by position; a blank or malformed line still gets an error reply.
int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = nlohmann::json::parse(line, nullptr, false);
        nlohmann::json reply;
        // The order matters: indexing by key throws on a non-object, while a missing "input" on an
        // object is inserted as null and so fails the string test.
        if (request.is_discarded() || !request.is_object() || !request["input"].is_string()) {
            reply = {{"error", "bad request"}};
            std::cout << reply.dump() << '\n';
            continue;
        }
        std::optional<varnok::url::URL> base;
        bool base_failed = false;
        // A null or other non-string base counts as no base.
        if (request.contains("base") && request["base"].is_string()) {
            base = varnok::url::parse(request["base"].get<std::string>());
            base_failed = !base;
        }
        // An unparsable base fails the whole request, even if the input is an absolute URL.
        auto url = base_failed
                       ? std::nullopt
                       : varnok::url::parse(request["input"].get<std::string>(), base ? &*base : nullptr);
        if (!url) {
            reply = {{"failure", true}};
        } else {
            reply = {
                {"href", url->href()},         {"protocol", url->protocol()},   {"username", url->username()},
                {"password", url->password()}, {"host", url->host_with_port()}, {"hostname", url->hostname()},
                {"port", url->port_string()},  {"pathname", url->pathname()},   {"search", url->search()},
                {"hash", url->hash()},         {"origin", url->origin()},
            };
        }
        // The replace handler substitutes U+FFFD for invalid UTF-8, where the default would throw
        // and end the run.
        std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    return 0;
}
