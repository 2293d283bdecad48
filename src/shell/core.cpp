#include "shell/core.h"
#include "shell/page_scripts.h"
#include "support/platform_paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace varnok::shell {

namespace {
// Unwinds a job that must go no further (see Core::restart); the runner catches it.
struct TaskStopped {};
// How long the end of the program waits for jobs still running.
constexpr std::chrono::seconds kTaskGrace{5};
} // namespace

// ---- the main-thread contracts ----

void thread_contract_broken(const char* contract) {
    std::fprintf(stderr, "thread contract broken: %s\n", contract);
    std::fflush(stderr);
    std::abort();
}

// The platform's services, reached through the backend on each call (a backend makes them when it
// is attached), with the contract of each call checked first.
class Core::CheckedDesktop final : public DesktopService {
  public:
    explicit CheckedDesktop(Backend& backend) : m_backend(backend) {}
    void watch_color_scheme(std::function<void(ColorScheme)> listener) override {
        expect_main_thread(m_backend, "DesktopService::watch_color_scheme off the main thread");
        m_backend.desktop().watch_color_scheme(std::move(listener));
    }
    void set_prefer_dark(std::optional<bool> dark) override {
        expect_main_thread(m_backend, "DesktopService::set_prefer_dark off the main thread");
        m_backend.desktop().set_prefer_dark(dark);
    }
    std::vector<std::string> user_languages() const override {
        expect_main_thread(m_backend, "DesktopService::user_languages off the main thread");
        return m_backend.desktop().user_languages();
    }
    std::vector<std::string> set_spelling_languages(const std::vector<std::string>& languages) override {
        expect_main_thread(m_backend, "DesktopService::set_spelling_languages off the main thread");
        return m_backend.desktop().set_spelling_languages(languages);
    }

  private:
    Backend& m_backend;
};

class Core::CheckedOpener final : public OpenerService {
  public:
    explicit CheckedOpener(Backend& backend) : m_backend(backend) {}
    Status<> open_url(const std::string& url) override { return m_backend.opener().open_url(url); }
    void show_in_folder(const std::filesystem::path& file) override {
        expect_main_thread(m_backend, "OpenerService::show_in_folder off the main thread");
        m_backend.opener().show_in_folder(file);
    }

  private:
    Backend& m_backend;
};

DesktopService& Core::desktop() {
    return *m_desktop;
}
OpenerService& Core::opener() {
    return *m_opener;
}

// ---- Backend defaults ----

std::shared_ptr<Core> Backend::core() const {
    return Core::lend(m_core);
}

void Backend::fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// ---- Shell ----

Result<std::filesystem::path> Shell::app_data_dir() const {
    return app_data_dir_for(m_core->config().identifier);
}

Result<std::filesystem::path> Shell::executable_path() const {
    return m_core->backend().executable_path();
}

Result<std::filesystem::path> app_data_dir_for(std::string_view identifier) {
    auto base = support::user_folder(support::UserFolder::Data);
    if (!base)
        return Result<std::filesystem::path>::failure("could not resolve the home folder");
    return *base / std::string(identifier);
}

// ---- Core ----

Core::Core(std::shared_ptr<Backend> backend, ShellConfig config,
           std::vector<std::unique_ptr<Service>> services, CommandHandler handler, SetupHook setup,
           std::map<std::type_index, std::shared_ptr<const void>> state)
    : m_backend(std::move(backend)), m_config(std::move(config)), m_state(std::move(state)),
      m_services(std::move(services)), m_handler(std::move(handler)), m_setup(std::move(setup)),
      m_desktop(std::make_unique<CheckedDesktop>(*m_backend)),
      m_opener(std::make_unique<CheckedOpener>(*m_backend)) {}

Core::~Core() {
    // The services go before the tasks are joined: a service stops what it started as it goes (the
    // single-instance service wakes its listener), and a shell whose build failed had no run whose end
    // stopped them. No job can reach them any more: none holds the core, and none holds a service.
    m_services.clear();
}

const void* Core::state(std::type_index type) const {
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second.get();
}

Status<> Core::start_services() {
    expect_main_thread(*m_backend, "the services started off the main thread");
    Shell app = shell();
    for (auto& service : m_services) {
        auto started = service->start(app);
        if (!started)
            return Status<>::failure(std::string(service->name()) + ": " + started.error());
    }
    return success();
}

std::string Core::page_scripts() const {
    std::string scripts = bridge_page_script();
    for (auto& service : m_services) {
        auto script = service->page_script();
        if (!script.empty())
            scripts += "\n" + script;
    }
    return scripts;
}

std::shared_ptr<Core> Core::lend(const std::weak_ptr<Core>& weak) {
    auto core = weak.lock();
    if (!core || core->m_backend->is_main_thread())
        return core;
    auto loans = core->m_loans;
    {
        std::lock_guard guard(loans->lock);
        if (loans->closed)
            return nullptr;
        ++loans->count;
    }
    // The strong reference goes first and the loan is given back after it: until then the end of
    // run() keeps the main thread's own reference, so the last one is never this thread's.
    struct Loan {
        Loan(std::shared_ptr<Core> core, std::shared_ptr<Loans> loans)
            : core(std::move(core)), loans(std::move(loans)) {}
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        ~Loan() {
            core.reset();
            std::lock_guard guard(loans->lock);
            --loans->count;
            loans->returned.notify_all();
        }
        std::shared_ptr<Core> core;
        std::shared_ptr<Loans> loans;
    };
    Core* raw = core.get();
    auto loan = std::make_shared<Loan>(std::move(core), std::move(loans));
    return std::shared_ptr<Core>(std::move(loan), raw);
}

size_t Core::lent() const {
    std::lock_guard guard(m_loans->lock);
    return m_loans->count;
}

RunEnd Core::run(RunEventHandler handler) {
    expect_main_thread(*m_backend, "Shell::run off the main thread");
    m_run_handler = std::move(handler);
    m_loop_running = true;
    int code = m_backend->run_loop();
    {
        std::lock_guard guard(m_main_calls_lock);
        m_loop_running = false;
        m_loop_ended = true;
    }
    m_main_calls_done.notify_all();
    {
        std::lock_guard guard(m_loans->lock);
        m_loans->closed = true;
    }
    // A loop that ended by itself (not through an exit request) still owes the services their exit.
    run_exit_handling();
    // The jobs end, and the references lent to other threads come back, before run() does. Anything
    // still out after the grace would outlive what it reaches (the process tears down after run()
    // returns), so then the process ends here, unwound by nobody.
    const auto deadline = std::chrono::steady_clock::now() + kTaskGrace;
    bool ended = m_tasks.stop(kTaskGrace);
    {
        std::unique_lock guard(m_loans->lock);
        ended = m_loans->returned.wait_until(guard, deadline, [&] { return m_loans->count == 0; }) && ended;
    }
    const bool restart = m_restart;
    if (restart)
        m_backend->restart_process();
    if (!ended) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return RunEnd{code, restart};
}

void Core::loop_ready() {
    expect_main_thread(*m_backend, "Core::loop_ready off the main thread");
    Shell app = shell();
    run_event(RunEvent{.kind = RunEvent::Kind::Ready});
    for (auto& window_config : m_config.windows) {
        if (!window_config.create)
            continue;
        if (find_window(window_config.label))
            m_backend->fatal("a window labelled " + window_config.label + " already exists");
        auto hooks = m_backend->create_window(window_config, window_config.url);
        if (!hooks)
            m_backend->fatal(hooks.error());
        auto window = std::make_shared<Window>(app.weak(), window_config.label, *hooks);
        {
            std::lock_guard guard(m_windows_lock);
            m_windows[window_config.label] = window;
        }
        for (auto& service : m_services)
            service->window_created(app, *window);
    }
    if (m_setup) {
        auto setup = m_setup(app);
        if (!setup)
            m_backend->fatal(setup.error());
    }
}

void Core::on_main(std::function<void()> job) {
    if (m_backend->is_main_thread())
        job();
    else
        m_backend->dispatch(std::move(job));
}

Status<> Core::request_exit(int code) {
    if (!m_loop_running)
        return Status<>::failure("the event loop is no longer running");
    // An exit already under way takes this request too; the first code stands.
    if (m_exiting.exchange(true))
        return success();
    // Always queued, also on the main thread: the exit comes after the work asked for before it.
    m_backend->dispatch([weak = weak_from_this(), code] {
        auto self = weak.lock();
        if (!self)
            return;
        self->run_event(RunEvent{.kind = RunEvent::Kind::ExitRequested, .exit_code = code});
        self->run_exit_handling();
        self->m_backend->quit_loop(code);
    });
    return success();
}

void Core::run_exit_handling() {
    if (m_exit_handled.exchange(true))
        return;
    Shell app = shell();
    for (auto& service : m_services)
        service->exit(app);
    run_event(RunEvent{.kind = RunEvent::Kind::Exit});
}

void Core::cleanup_and_exit(int code) {
    run_exit_handling();
    std::fflush(nullptr);
    std::_Exit(code);
}

void Core::restart() {
    // Its wait for the loop's end would hold up the very loop it waits for.
#ifndef NDEBUG
    if (m_backend->is_main_thread())
        thread_contract_broken("Shell::restart on the main thread");
#endif
    if (m_backend->is_main_thread()) {
        // Without the check: the loop cannot end around this call, so the program restarts as it
        // does where no loop runs.
        m_restart = true;
        run_exit_handling();
        m_backend->restart_process();
        std::fflush(nullptr);
        std::_Exit(kRestartCode);
    }
    m_restart = true;
    if (!request_exit(kRestartCode)) {
        run_exit_handling();
        m_backend->restart_process();
        std::_Exit(kRestartCode);
    }
    // Nothing more of the job may run (its call stays unanswered): it waits for the loop to end and
    // then unwinds, so that the runner can join it.
    m_tasks.wait_for_stop();
    throw TaskStopped{};
}

void Core::spawn(std::function<void()> job, bool counted) {
    m_tasks.spawn(std::move(job), counted);
}

void Core::run_event(const RunEvent& event) {
    Shell app = shell();
    for (auto& service : m_services)
        service->run_event(app, event);
    if (m_run_handler)
        m_run_handler(app, event);
}

} // namespace varnok::shell
