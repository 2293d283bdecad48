#pragma once

// What the program asks of the system it runs on beyond windows and desktop services. The backend
// answers, so that the program makes no system call of this kind itself. Any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace varnok::shell {

class PlatformService {
  public:
    virtual ~PlatformService() = default;
    // The user's home folder: $HOME when it is absolute, else the account's entry, else "/".
    virtual std::filesystem::path home_folder() const = 0;
    // This process's command line as the system keeps it, the program first.
    virtual std::vector<std::string> command_line() const = 0;
};

} // namespace varnok::shell
