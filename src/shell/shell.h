#pragma once

// The shell interface: everything the program knows of the platform. Two backends implement it:
// shell/gtk (the product on Linux) and shell/headless (in memory, for tests and varnok-headless).
//
// Threads: the event loop runs on the main thread. Calls marked "any thread" may be made from task
// runner threads and service worker threads; the shell carries them out on the main thread and never
// blocks the caller on the page. Everything else is called by the shell on the main thread.
//
// Its parts have headers of their own: page calls (page_call.h), windows (window.h) and the
// services (services.h). This one, the shell itself, includes them all.

#include "result.h"
#include "shell/page_call.h"
#include "shell/services.h"
#include "shell/shell_config.h"
#include "shell/window.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace varnok::shell {

class PlatformService; // shell/platform.h

// Run events, delivered on the main thread to each service and then to the program's handler.
struct RunEvent {
    enum class Kind {
        Ready,
        ExitRequested,
        Exit,
        Reopen,         // re-activation of the program
        Opened,         // addresses the system opens with the program
        CloseRequested, // a window's close was requested; `prevent_close` cancels it
        WindowMoved,
        WindowResized,
        WindowDestroyed,
        WindowFocused,
        PageLoaded,  // a window finished loading a page, the program's own local pages included
        PageListens, // a window's page added a listener of `event`; its `listen` call has been answered
    };
    Kind kind = Kind::Ready;
    std::string label;                   // the window, for window events
    int exit_code = 0;                   // ExitRequested
    std::vector<std::string> urls;       // Opened
    PhysicalPosition position;           // WindowMoved
    PhysicalSize size;                   // WindowResized
    std::function<void()> prevent_close; // CloseRequested
    bool local_page = false;             // PageLoaded: a page the shell serves itself
    std::string event;                   // PageListens
};

// How a run ended: what its caller needs, so that nothing reads the shell after run() returned.
struct RunEnd {
    int exit_code = 0;
    // The exit was a restart (Shell::restart). The backend has started the program again where the
    // platform can; when run() returns, that failed or the backend does not restart (headless).
    bool restart = false;
};

class Shell;
using CommandHandler = std::function<bool(Shell& app, PageCall& call)>;
using SetupHook = std::function<Status<>(Shell& app)>;
using RunEventHandler = std::function<void(Shell& app, const RunEvent& event)>;

// The running shell: a shared, cheaply copied reference to it.
class Shell {
  public:
    Shell() = default;
    explicit Shell(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    const ShellConfig& config() const;

    // A reference that does not keep the shell alive: for what the shell itself holds (a service's
    // listeners), which would otherwise keep it from ever ending.
    WeakShell weak() const;

    // The program's value of that type given to the builder (Builder::manage), or nothing.
    template <class T> const T* state() const;

    // Any thread. Nothing when no window carries the label.
    std::shared_ptr<Window> window(std::string_view label) const;

    // Emits a page event to every listener of the name. Any thread.
    Status<> emit(std::string_view event, const Json& payload) const;

    // Emits a page event to the page of one window and tells, on the main thread, whether a listener
    // there took it: false when the window, or a listener of that name in its page, is gone (or the event
    // is refused). For what must reach a listener exactly once. Any thread.
    void emit_to_listener(std::string_view window, std::string_view event, const Json& payload,
                          std::function<void(bool taken)> taken) const;

    // Runs the event loop until an exit and says how it ended. Main thread, once.
    RunEnd run(RunEventHandler handler) const;

    // Asks the event loop to end the program with the code. Fails when the loop can no longer take
    // the request. Any thread.
    Status<> request_exit(int code) const;

    // Runs the services' exit handling at once and ends the process. Any thread.
    [[noreturn]] void cleanup_and_exit(int code) const;

    // From a task: marks the coming exit as a restart and requests exit with kRestartCode; the task
    // goes no further (it waits for the loop to end, then unwinds). The shell starts the installed
    // program again after the loop ends.
    [[noreturn]] void restart() const;

    // The per-user application data folder (not created here).
    Result<std::filesystem::path> app_data_dir() const;

    // The installed program's executable (its real path), from which an update finds the bundle.
    Result<std::filesystem::path> executable_path() const;

    // Runs the job on the asynchronous task runner, which joins it before the program ends (a job
    // started once the program is ending is dropped). A job that is not `counted` lasts the whole
    // run (a listener) and holds up no wait for idle. Any thread.
    void spawn(std::function<void()> job, bool counted = true) const;

    // Runs the job on the main thread, after the work queued before it. Any thread.
    void run_on_main(std::function<void()> job) const;

    // The desktop's token for bringing a window forward (a Wayland activation token or an X11
    // startup id) that came with a second launch; the next window that takes the focus uses it.
    // Any thread.
    void set_activation_token(std::string token) const;

    NotificationService& notifications() const;
    TrayService& tray() const;
    OpenerService& opener() const;
    DesktopService& desktop() const;
    PlatformService& platform() const;

    // The installed service of that type, if any.
    template <class T> T* service() const;

    Core& core() const { return *m_core; }

  private:
    const void* find_state(std::type_index type) const;
    const std::vector<std::unique_ptr<Service>>& services() const;
    std::shared_ptr<Core> m_core;
};

class WeakShell {
    friend class Window;

  public:
    WeakShell() = default;
    explicit WeakShell(std::weak_ptr<Core> core) : m_core(std::move(core)) {}
    // The shell while it still runs. Off the main thread the reference is lent (Core::lend): keep it
    // no longer than the work at hand.
    std::optional<Shell> lock() const;

  private:
    std::weak_ptr<Core> m_core;
};

template <class T> const T* Shell::state() const {
    return static_cast<const T*>(find_state(typeid(T)));
}

template <class T> T* Shell::service() const {
    for (auto& service : services())
        if (auto* p = dynamic_cast<T*>(service.get()))
            return p;
    return nullptr;
}

inline constexpr int kRestartCode = 2147483647;

class Backend;

class Builder {
  public:
    explicit Builder(std::shared_ptr<Backend> backend) : m_backend(std::move(backend)) {}

    Builder& service(std::unique_ptr<Service> service) {
        m_services.push_back(std::move(service));
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler) {
        m_handler = std::move(handler);
        return *this;
    }
    Builder& setup(SetupHook hook) {
        m_setup = std::move(hook);
        return *this;
    }
    // Keeps a value of the program's for the run, for Shell::state (one per type).
    template <class T> Builder& manage(std::shared_ptr<const T> value) {
        m_state[typeid(T)] = std::move(value);
        return *this;
    }
    // Starts each service in installation order. The error is the description of the failure.
    Result<Shell> build(ShellConfig config);

  private:
    std::shared_ptr<Backend> m_backend;
    std::vector<std::unique_ptr<Service>> m_services;
    CommandHandler m_handler;
    SetupHook m_setup;
    std::map<std::type_index, std::shared_ptr<const void>> m_state;
};

// The per-user application data folder: $XDG_DATA_HOME (or ~/.local/share) + identifier.
Result<std::filesystem::path> app_data_dir_for(std::string_view identifier);

} // namespace varnok::shell
