#include "shell/launch_args.h"

#include <algorithm>

namespace varnok::shell {

std::vector<std::string> launch_addresses(const std::vector<std::string>& args) {
    std::vector<std::string> addresses;
    bool options_ended = false;
    for (const auto& arg : args) {
        if (!options_ended && arg == "--")
            options_ended = true;
        else if (options_ended || (!arg.empty() && arg[0] != '-'))
            addresses.push_back(arg);
    }
    return addresses;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& original,
                                           const std::vector<std::string>& addresses) {
    // The toolkit removes its own options (and their values) but never an address, and keeps the
    // order: the addresses are the last matching arguments, matched from the end.
    std::vector<bool> keep(original.size(), true);
    size_t end = original.size();
    for (auto address = addresses.rbegin(); address != addresses.rend(); ++address) {
        auto found = std::find(std::make_reverse_iterator(original.begin() + end), original.rend(), *address);
        if (found == original.rend())
            continue;
        end = static_cast<size_t>(original.rend() - found) - 1;
        keep[end] = false;
    }
    std::vector<std::string> args;
    for (size_t i = 0; i < original.size(); ++i)
        if (keep[i])
            args.push_back(original[i]);
    if (!args.empty() && args.back() == "--")
        args.pop_back();
    return args;
}

} // namespace varnok::shell
