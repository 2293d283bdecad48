#pragma once

#include "shell/shell.h"

#include <filesystem>
#include <optional>

namespace varnok::services {

using shell::RunEvent;
using shell::Service;
using shell::Shell;

using SecondLaunchHandler = std::function<void(Shell& app, std::vector<std::string> args, std::string cwd)>;

// One running instance per user: a second launch hands its arguments over a local socket and ends.
//
// The entry executable usually runs the handshake before the GUI is loaded and passes the listening
// socket on (see launcher/instance.h); started without it, the service runs the handshake itself,
// in `claim`, which the program calls before it builds anything: a launch handed over ends there.
// The handler is called on the listener's task thread, one launch at a time. Several connections are
// read at once, each given instance::kMessageDeadline to deliver its message, so a peer that
// connects and stays silent holds up no second launch.
//
// The socket lives in the user's private runtime folder where the session has one, else in the
// machine's /tmp, and a launch also looks in /tmp for an older version (instance::socket_paths).
// A launch that carries the desktop's activation token hands it to the shell before the handler runs,
// so that the window it brings forward may take the focus.
//
// A re-activation of the program by the desktop (RunEvent::Reopen) is a second launch too, with no
// arguments; the handler is called for it on a task thread as well.
class SingleInstanceService : public Service {
  public:
    // `socket_dir`: the one folder of the socket (tests, the headless driver); empty for the
    // product's folders.
    explicit SingleInstanceService(SecondLaunchHandler handler, std::filesystem::path socket_dir = {});
    ~SingleInstanceService() override;
    std::string_view name() const override { return "single-instance"; }
    // Takes the entry executable's decision, or runs the handshake here with the launch's
    // `command_line` (the program first). Called by start when the program has not called it.
    enum class Claimed { Listening, Unguarded, HandedOver };
    Claimed claim(std::string_view identifier, std::vector<std::string> command_line);
    // Serves the socket claimed; fails for a launch that was handed over.
    Status<> start(Shell& app) override;
    void exit(Shell& app) override;
    void run_event(Shell& app, const RunEvent& event) override;

    // Whether this process serves the socket (false when running unguarded).
    bool listening() const;

    struct Listening;

  private:
    void stop();

    SecondLaunchHandler m_handler;
    std::filesystem::path m_socket_dir;
    std::optional<Claimed> m_claimed;
    std::shared_ptr<Listening> m_listening;
};

} // namespace varnok::services
