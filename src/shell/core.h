#pragma once

// The portable part of the shell, shared by both backends: the bridge (access list, event commands,
// dispatch), the services' lifecycle, the window registry, page events, exit and restart, the task
// runner. A backend supplies the platform primitives through `Backend`.
//
// Its code: core.cpp (the run, exit and restart), window.cpp (the window registry and Window),
// page_calls.cpp (page calls and page events), shell.cpp (the Shell handle and Builder) and
// task_runner.cpp.

#include "shell/platform.h"
#include "shell/shell.h"
#include "shell/task_runner.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace varnok::shell {

class Core;

// What a platform provides to the core.
class Backend {
  public:
    virtual ~Backend() = default;

    // The backend holds the core weakly: the core owns the backend, and outlives no run().
    virtual void attach(std::weak_ptr<Core> core) { m_core = std::move(core); }

    // Queues the job for the main thread, behind the jobs queued before it; never runs it inside its
    // caller. Any thread. The core's on_main and call_on_main are built on it, and everything that
    // reaches the main thread goes through them.
    virtual void dispatch(std::function<void()> job) = 0;
    // Whether the caller is the thread that runs the loop; fixed for the backend's life.
    virtual bool is_main_thread() const = 0;

    // Creates a window loading `url` (main thread). The backend reports the window's events and page
    // calls to the core; the core keeps the window in its registry.
    virtual Result<std::shared_ptr<WindowHooks>> create_window(const WindowConfig& window,
                                                               const std::string& url) = 0;

    // Runs the loop; calls Core::loop_ready once, and returns the code given to quit_loop.
    virtual int run_loop() = 0;
    virtual void quit_loop(int code) = 0;

    virtual NotificationService& notifications() = 0;
    virtual TrayService& tray() = 0;
    virtual OpenerService& opener() = 0;
    virtual DesktopService& desktop() = 0;
    virtual PlatformService& platform() = 0;

    // The process ends after a fatal start-up error.
    [[noreturn]] virtual void fatal(const std::string& message);
    // Starts the installed program again; called after the loop ended for a restart.
    virtual void restart_process() = 0;
    // The running program's executable, real path.
    virtual Result<std::filesystem::path> executable_path() const = 0;
    // Keeps the desktop's token for the next window brought forward (Shell::set_activation_token);
    // a backend whose windows need none drops it. Any thread.
    virtual void set_activation_token(std::string) {}

    // The core while the shell lives; nothing once it has ended. Any thread: off the main thread the
    // reference is lent (Core::lend), so that the end of run() waits for it.
    std::shared_ptr<Core> core() const;

  protected:
    std::weak_ptr<Core> m_core;
};

// A "main thread" contract of the shell broken by its caller: reported where it happens, since the
// race it starts shows up far from it, if ever. Checked in builds with assertions (NDEBUG not
// defined); the check is one comparison of thread ids.
[[noreturn]] void thread_contract_broken(const char* contract);
inline void expect_main_thread([[maybe_unused]] const Backend& backend,
                               [[maybe_unused]] const char* contract) {
#ifndef NDEBUG
    if (!backend.is_main_thread())
        thread_contract_broken(contract);
#endif
}

class Core : public std::enable_shared_from_this<Core> {
  public:
    Core(std::shared_ptr<Backend> backend, ShellConfig config, std::vector<std::unique_ptr<Service>> services,
         CommandHandler handler, SetupHook setup,
         std::map<std::type_index, std::shared_ptr<const void>> state = {});
    ~Core();

    const ShellConfig& config() const { return m_config; }
    const void* state(std::type_index type) const;
    // The services as the program reaches them: the main-thread contracts are checked on the way.
    DesktopService& desktop();
    OpenerService& opener();
    // The text the access policy gives a refused call.
    std::string refusal_text(std::string_view command) const;
    Backend& backend() { return *m_backend; }
    Shell shell() { return Shell(shared_from_this()); }

    // A strong reference for a caller that holds the core weakly; nothing once the core is gone or,
    // off the main thread, once its run has ended. Off the main thread the reference is lent: the end
    // of run() waits until every lent reference is given back, so that the main thread, not a
    // listener or a job, lets the shell go and it never outlives run() in another thread's hands.
    static std::shared_ptr<Core> lend(const std::weak_ptr<Core>& weak);

    // ---- the one way onto the main thread ----
    // On the main thread the job runs at once, so work keeps the order it is asked in; from any other
    // thread it is queued behind the work queued before it.
    void on_main(std::function<void()> job);
    // The same, waiting off the main thread for the job's answer. Fails when the loop is not running,
    // or ends before the job ran.
    template <class T> Result<T> call_on_main(std::function<Result<T>()> job);

    // ---- for Shell ----
    std::shared_ptr<Window> find_window(std::string_view label);
    std::vector<std::shared_ptr<Window>> windows();
    Status<> emit(std::string_view event, const Json& payload);
    Status<> emit_to(std::string_view target, std::string_view event, const Json& payload);
    void emit_to_listener(std::string_view target, std::string_view event, const Json& payload,
                          std::function<void(bool taken)> taken);
    Status<> request_exit(int code);
    [[noreturn]] void cleanup_and_exit(int code);
    [[noreturn]] void restart();
    void spawn(std::function<void()> job, bool counted = true);
    const std::vector<std::unique_ptr<Service>>& services() const { return m_services; }

    // ---- for the backends (main thread) ----
    Status<> start_services();
    RunEnd run(RunEventHandler handler);
    void loop_ready();
    void handle_page_call(PageCall call);
    // Returns true when the close was cancelled.
    bool close_requested(const std::string& label);
    void window_event(RunEvent event);
    void window_destroyed(const std::string& label);
    // Drops a window from the registry without any event (a window that is gone).
    void forget_window(const std::string& label);
    void run_event(const RunEvent& event);
    std::string page_scripts() const;

    // Tasks started with spawn(…, counted = true) that have not finished.
    size_t pending_tasks() const { return m_tasks.pending(); }
    bool exiting() const { return m_exiting.load(); }
    // References lent to other threads (lend) and not yet given back.
    size_t lent() const;

  private:
    bool serve_event_command(PageCall& call);
    // Decodes the arguments' text within the bounds of PageArgsLimits; the refusal, if any.
    std::optional<std::string> decode_arguments(PageCall& call);
    void run_exit_handling();

    // The references lent out; kept apart from the core, since the last one is given back only after
    // its strong reference went.
    struct Loans {
        std::mutex lock;
        std::condition_variable returned;
        size_t count = 0;
        bool closed = false; // the run has ended: nothing more is lent
    };
    std::shared_ptr<Loans> m_loans = std::make_shared<Loans>();

    std::shared_ptr<Backend> m_backend;
    ShellConfig m_config;
    std::map<std::type_index, std::shared_ptr<const void>> m_state;
    std::vector<std::unique_ptr<Service>> m_services;
    CommandHandler m_handler;
    SetupHook m_setup;
    RunEventHandler m_run_handler;

    class CheckedDesktop;
    class CheckedOpener;
    std::unique_ptr<DesktopService> m_desktop;
    std::unique_ptr<OpenerService> m_opener;

    std::mutex m_windows_lock;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> m_windows;

    std::atomic<bool> m_loop_running{false};
    // Answers of call_on_main, and the loop's end, which wakes every caller still waiting.
    std::mutex m_main_calls_lock;
    std::condition_variable m_main_calls_done;
    bool m_loop_ended = false;
    std::atomic<bool> m_exiting{false};
    std::atomic<bool> m_restart{false};
    std::atomic<bool> m_exit_handled{false};
    std::atomic<uint64_t> m_next_listener{1};
    // Last: its destruction joins the jobs, which may still reach the members above.
    TaskRunner m_tasks;
};

template <class T> Result<T> Core::call_on_main(std::function<Result<T>()> job) {
    if (m_backend->is_main_thread())
        return job();
    struct Answer {
        std::optional<Result<T>> result;
    };
    auto answer = std::make_shared<Answer>();
    {
        std::lock_guard guard(m_main_calls_lock);
        if (!m_loop_running || m_loop_ended)
            return Result<T>::failure("the window event loop is not running");
    }
    m_backend->dispatch([weak = weak_from_this(), answer, job = std::move(job)] {
        auto result = job();
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard guard(self->m_main_calls_lock);
        answer->result.emplace(std::move(result));
        self->m_main_calls_done.notify_all();
    });
    std::unique_lock guard(m_main_calls_lock);
    m_main_calls_done.wait(guard, [&] { return answer->result.has_value() || m_loop_ended; });
    if (!answer->result)
        return Result<T>::failure("the window event loop has ended");
    return std::move(*answer->result);
}

} // namespace varnok::shell
