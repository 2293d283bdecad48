#include "shell/single_instance.h"

namespace varnok::shell {

SingleInstancePlugin::SingleInstancePlugin(SecondLaunchHandler handler, std::filesystem::path socket_dir)
    : m_handler(std::move(handler)), m_socket_dir(std::move(socket_dir)) {}

Status<> SingleInstancePlugin::start(AppHandle&) { return success(); }
void SingleInstancePlugin::exit(AppHandle&) {}

} // namespace varnok::shell
