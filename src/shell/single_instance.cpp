#include "shell/single_instance.h"
#include "shell/core.h"

#include "launcher/instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace varnok::shell {

// The listening socket, shared between the service and its listener task: the service stops it at
// exit, the task closes it when it leaves.
struct SingleInstancePlugin::Listening {
    instance::Listener listener;
    std::atomic<bool> stopping{false};
};

namespace {

// This process's command line as the kernel keeps it.
std::vector<std::string> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string own_launch_message() {
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    return instance::encode_launch_message(
        instance::current_launch(static_cast<int>(argv.size()), argv.data()));
}

// The decision the entry executable passed on: an inherited listener, "run unguarded", or nothing
// (started without the entry executable). The variable is taken out so that programs we start do
// not see it.
struct Inherited {
    bool present = false;
    bool unguarded = false;
    int fd = -1;
};

Inherited take_inherited_decision() {
    Inherited inherited;
    const char* value = std::getenv(instance::kListenerFdVariable);
    if (!value)
        return inherited;
    std::string text = value;
    unsetenv(instance::kListenerFdVariable);
    inherited.present = true;
    if (text == instance::kUnguarded) {
        inherited.unguarded = true;
        return inherited;
    }
    int fd = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error == std::errc() && end == text.data() + text.size())
        inherited.fd = fd;
    return inherited;
}

void listen_for_launches(std::shared_ptr<SingleInstancePlugin::Listening> listening, AppHandle app,
                         SecondLaunchHandler handler) {
    const int fd = listening->listener.fd;
    while (!listening->stopping) {
        int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            int error = errno;
            if (listening->stopping)
                break;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of resources for now; try again shortly rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            break;
        }
        auto bytes = instance::receive_message(connection);
        close(connection);
        if (!bytes || listening->stopping)
            continue;
        auto message = instance::decode_launch_message(*bytes);
        if (!message)
            continue;
        try {
            handler(app, std::move(message->args), std::move(message->cwd));
        } catch (...) {
            // A failing handler must not end the listener.
        }
    }
    close(fd);
}

} // namespace

SingleInstancePlugin::SingleInstancePlugin(SecondLaunchHandler handler, std::filesystem::path socket_dir)
    : m_handler(std::move(handler)), m_socket_dir(std::move(socket_dir)) {}

SingleInstancePlugin::~SingleInstancePlugin() {
    stop();
}

Status<> SingleInstancePlugin::start(AppHandle& app) {
    const std::string path = instance::socket_path(m_socket_dir.string(), app.config().identifier);

    std::optional<instance::Listener> listener;
    Inherited inherited = take_inherited_decision();
    if (inherited.unguarded)
        return success();
    if (inherited.fd >= 0) {
        listener = instance::adopt_listener(inherited.fd, path);
        // A listening socket we do not take must not linger: the handshake below would reach it.
        int accepting = 0;
        socklen_t length = sizeof accepting;
        if (!listener && getsockopt(inherited.fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 &&
            accepting == 1)
            close(inherited.fd);
    }

    // Started without the entry executable (or handed something that is not our socket): run the
    // handshake here.
    if (!listener) {
        auto claim = instance::claim_or_hand_over(path, own_launch_message(), /*inheritable=*/false);
        switch (claim.kind) {
        case instance::Claim::Kind::HandedOver:
            std::fflush(nullptr);
            std::_Exit(0);
        case instance::Claim::Kind::Unguarded:
            return success();
        case instance::Claim::Kind::Listening:
            listener = claim.listener;
            break;
        }
    }

    m_listening = std::make_shared<Listening>();
    m_listening->listener = *listener;
    // Uncounted: the listener runs for the whole program and must not hold up an idle wait.
    app.core().spawn(
        [listening = m_listening, app, handler = m_handler] { listen_for_launches(listening, app, handler); },
        /*counted=*/false);
    return success();
}

void SingleInstancePlugin::exit(AppHandle&) {
    stop();
}

void SingleInstancePlugin::stop() {
    if (!m_listening || m_listening->stopping.exchange(true))
        return;
    instance::remove_socket_file(m_listening->listener);
    // Wakes the listener out of accept(); it closes the socket itself.
    shutdown(m_listening->listener.fd, SHUT_RDWR);
}

bool SingleInstancePlugin::listening() const {
    return m_listening && !m_listening->stopping;
}

} // namespace varnok::shell
