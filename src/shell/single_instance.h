#pragma once

#include "shell/shell.h"

#include <filesystem>

namespace varnok::shell {

using SecondLaunchHandler =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// One running instance per user: a second launch hands its arguments over a local socket and ends.
class SingleInstancePlugin : public Plugin {
public:
    explicit SingleInstancePlugin(SecondLaunchHandler handler, std::filesystem::path socket_dir = "/tmp/");
    std::string_view name() const override { return "single-instance"; }
    Status<> start(AppHandle& app) override;
    void exit(AppHandle& app) override;

private:
    SecondLaunchHandler m_handler;
    std::filesystem::path m_socket_dir;
};

} // namespace varnok::shell
