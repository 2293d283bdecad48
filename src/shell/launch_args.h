#pragma once

// What a launch's command line carries besides options: the addresses a desktop entry's %U passes.

#include <string>
#include <vector>

namespace varnok::shell {

// The addresses among a launch's arguments (without the program): every argument that is no option,
// and everything after "--".
std::vector<std::string> launch_addresses(const std::vector<std::string>& args);

// The arguments (without the program) to start the program again with: the launch's own, less the
// addresses it was opened with, which this run has already delivered. `original` is the command line
// as the program got it, `addresses` what `launch_addresses` found in what the toolkit left of it;
// a "--" with nothing left after it goes too.
std::vector<std::string> restart_arguments(const std::vector<std::string>& original,
                                           const std::vector<std::string>& addresses);

} // namespace varnok::shell
