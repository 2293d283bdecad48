#include "services/single_instance.h"

#include "launcher/instance.h"
#include "shell/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace varnok::services {

// The listening socket, shared between the service and its listener task: the service stops it at
// exit, the task closes it when it leaves.
struct SingleInstanceService::Listening {
    instance::Listener listener;
    std::atomic<bool> stopping{false};
};

namespace {

std::string own_launch_message(std::vector<std::string> args) {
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

// Connections read at the same time. A second launch writes its message as soon as it connects, so
// when all are taken the oldest, most likely a silent peer, gives way to the newest.
constexpr size_t kMaxPending = 8;

// A connection whose message is still arriving.
struct Pending {
    int fd = -1;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
};

void drop(std::vector<Pending>& pending, size_t index) {
    close(pending[index].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
}

// Accepts what is waiting on the listener; false when the listener can no longer accept. A message
// already complete on arrival, as a second launch's usually is, goes straight to `arrived`.
bool accept_waiting(int listener, std::vector<Pending>& pending, std::vector<std::string>& arrived) {
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return true;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of resources for now; try again shortly rather than spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return true;
            }
            return false;
        }
        if (!instance::is_own_peer(connection)) {
            close(connection);
            continue;
        }
        std::string message;
        auto step = instance::read_available(connection, message);
        if (step != instance::ReadStep::More) {
            close(connection);
            if (step == instance::ReadStep::Done)
                arrived.push_back(std::move(message));
            continue;
        }
        if (pending.size() >= kMaxPending)
            drop(pending, 0);
        pending.push_back(
            {connection, std::move(message), std::chrono::steady_clock::now() + instance::kMessageDeadline});
    }
}

// Serves the socket until the service stops it. Messages are read from several connections at once,
// each within its deadline, so a peer that connects and stays silent holds up no one; the handler is
// still called on this thread, one launch at a time. The shell is held weakly, and only for a launch.
void listen_for_launches(std::shared_ptr<SingleInstanceService::Listening> listening, shell::WeakShell weak,
                         SecondLaunchHandler handler) {
    const int fd = listening->listener.fd;
    // Accepting goes on until the queue is empty, so it must not wait on an empty one.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::vector<Pending> pending;
    std::vector<pollfd> polled;
    while (!listening->stopping) {
        polled.assign(1, pollfd{fd, POLLIN, 0});
        for (const auto& connection : pending)
            polled.push_back(pollfd{connection.fd, POLLIN, 0});
        int timeout = -1;
        if (!pending.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline -
                                                                     std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        if (poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (listening->stopping)
            break;

        // Connections are kept in the order accepted, so the first has the earliest deadline; going
        // backwards keeps the indexes of the polled entries valid while finished ones leave.
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> arrived;
        for (size_t i = pending.size(); i-- > 0;) {
            if (polled[i + 1].revents != 0) {
                auto step = instance::read_available(pending[i].fd, pending[i].message);
                if (step == instance::ReadStep::Done)
                    arrived.push_back(std::move(pending[i].message));
                if (step != instance::ReadStep::More) {
                    drop(pending, i);
                    continue;
                }
            }
            if (pending[i].deadline <= now)
                drop(pending, i);
        }
        bool listener_open = true;
        if (polled[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            listener_open = false;
        else if (polled[0].revents & POLLIN)
            listener_open = accept_waiting(fd, pending, arrived);

        for (auto& message : arrived) {
            if (listening->stopping)
                break;
            auto launch = instance::decode_launch_message(message);
            auto app = launch ? weak.lock() : std::nullopt;
            if (!app)
                continue;
            try {
                // The launch's own token lets the window it brings forward take the focus.
                if (!launch->activation_token.empty())
                    app->set_activation_token(std::move(launch->activation_token));
                handler(*app, std::move(launch->args), std::move(launch->cwd));
            } catch (...) {
                // A failing handler must not end the listener.
            }
        }
        if (!listener_open)
            break;
    }
    for (const auto& connection : pending)
        close(connection.fd);
    close(fd);
}

} // namespace

SingleInstanceService::SingleInstanceService(SecondLaunchHandler handler, std::filesystem::path socket_dir)
    : m_handler(std::move(handler)), m_socket_dir(std::move(socket_dir)) {}

SingleInstanceService::~SingleInstanceService() {
    stop();
}

SingleInstanceService::Claimed SingleInstanceService::claim(std::string_view identifier,
                                                            std::vector<std::string> command_line) {
    if (m_claimed)
        return *m_claimed;
    // The product's folders, or the one a test or the headless driver names.
    const instance::SocketPaths paths =
        m_socket_dir.empty() ? instance::socket_paths(identifier)
                             : instance::SocketPaths{instance::socket_path(m_socket_dir.string(), identifier), {}};

    std::optional<instance::Listener> listener;
    Inherited inherited = take_inherited_decision();
    if (inherited.unguarded)
        return *(m_claimed = Claimed::Unguarded);
    if (inherited.fd >= 0) {
        listener = instance::adopt_listener(inherited.fd, paths.own);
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
        auto claim = instance::claim_or_hand_over(paths, own_launch_message(std::move(command_line)),
                                                  /*inheritable=*/false);
        switch (claim.kind) {
        case instance::Claim::Kind::HandedOver:
            return *(m_claimed = Claimed::HandedOver);
        case instance::Claim::Kind::Unguarded:
            return *(m_claimed = Claimed::Unguarded);
        case instance::Claim::Kind::Listening:
            listener = claim.listener;
            break;
        }
    }
    m_listening = std::make_shared<Listening>();
    m_listening->listener = *listener;
    return *(m_claimed = Claimed::Listening);
}

Status<> SingleInstanceService::start(Shell& app) {
    switch (claim(app.config().identifier, app.platform().command_line())) {
    case Claimed::HandedOver:
        return Status<>::failure("the launch was handed over to the running instance");
    case Claimed::Unguarded:
        return success();
    case Claimed::Listening:
        break;
    }
    // Uncounted: the listener runs for the whole program and must not hold up an idle wait.
    app.spawn([listening = m_listening, weak = app.weak(),
               handler = m_handler] { listen_for_launches(listening, weak, handler); },
              /*counted=*/false);
    return success();
}

void SingleInstanceService::run_event(Shell& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Reopen || !m_handler)
        return;
    app.spawn([weak = app.weak(), handler = m_handler] {
        auto app = weak.lock();
        if (!app)
            return;
        try {
            handler(*app, {}, {});
        } catch (...) {
            // Errors on the way of a second launch are dropped, as for one over the socket.
        }
    });
}

void SingleInstanceService::exit(Shell&) {
    stop();
}

void SingleInstanceService::stop() {
    if (!m_listening || m_listening->stopping.exchange(true))
        return;
    instance::remove_socket_file(m_listening->listener);
    // Wakes the listener out of accept(); it closes the socket itself.
    shutdown(m_listening->listener.fd, SHUT_RDWR);
}

bool SingleInstanceService::listening() const {
    return m_listening && !m_listening->stopping;
}

} // namespace varnok::services
