#include "shell/core.h"
#include "shell/page_scripts.h"
#include "support/platform_paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace varnok::shell {

namespace {
// Unwinds a job that must go no further (see Core::restart); the runner catches it.
struct TaskStopped {};
// How long the end of the program waits for jobs still running.
constexpr std::chrono::seconds kTaskGrace{5};
} // namespace

bool is_local_address(std::string_view address) {
    if (address.size() <= kLocalScheme.size() || address[kLocalScheme.size()] != ':')
        return false;
    for (size_t i = 0; i < kLocalScheme.size(); ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kLocalScheme[i])
            return false;
    }
    return true;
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

const ShellConfig& Shell::config() const {
    return m_core->config();
}
WeakShell Shell::weak() const {
    // From the core itself: a lent shell's own pointer ends with the loan.
    return WeakShell(m_core->weak_from_this());
}

std::optional<Shell> WeakShell::lock() const {
    if (auto core = Core::lend(m_core))
        return Shell(std::move(core));
    return std::nullopt;
}
const void* Shell::find_state(std::type_index type) const {
    return m_core->state(type);
}
std::shared_ptr<Window> Shell::window(std::string_view label) const {
    return m_core->find_window(label);
}
Status<> Shell::emit(std::string_view event, const Json& payload) const {
    return m_core->emit(event, payload);
}
Status<> Shell::request_exit(int code) const {
    return m_core->request_exit(code);
}
void Shell::cleanup_and_exit(int code) const {
    m_core->cleanup_and_exit(code);
}
void Shell::restart() const {
    m_core->restart();
}
Result<std::filesystem::path> Shell::app_data_dir() const {
    return app_data_dir_for(m_core->config().identifier);
}
void Shell::spawn(std::function<void()> job, bool counted) const {
    m_core->spawn(std::move(job), counted);
}
void Shell::run_on_main(std::function<void()> job) const {
    m_core->on_main(std::move(job));
}
NotificationService& Shell::notifications() const {
    return m_core->backend().notifications();
}
TrayService& Shell::tray() const {
    return m_core->backend().tray();
}
OpenerService& Shell::opener() const {
    return m_core->backend().opener();
}
DesktopService& Shell::desktop() const {
    return m_core->backend().desktop();
}
PlatformService& Shell::platform() const {
    return m_core->backend().platform();
}

Result<std::filesystem::path> Shell::executable_path() const {
    return m_core->backend().executable_path();
}

Result<std::filesystem::path> app_data_dir_for(std::string_view identifier) {
#ifdef __APPLE__
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return Result<std::filesystem::path>::failure("could not resolve the home folder");
    return std::filesystem::path(home) / "Library" / "Application Support" / std::string(identifier);
#else
    auto base = support::user_folder(support::UserFolder::Data);
    if (!base)
        return Result<std::filesystem::path>::failure("could not resolve the home folder");
    return *base / std::string(identifier);
#endif
}

// ---- MenuItem ----

Status<> MenuItem::set_checked(bool checked) {
    if (!is_check())
        return Status<>::failure("menu item \"" + id() + "\" has no check mark");
    show_mark(checked, true);
    return success();
}

void MenuItem::flip_if_check() {
    if (is_check())
        show_mark(!shown_mark(), false);
}

// ---- Shell::run and Builder ----

RunEnd Shell::run(RunEventHandler handler) const {
    return m_core->run(std::move(handler));
}

Result<Shell> Builder::build(ShellConfig config) {
    auto core = std::make_shared<Core>(m_backend, std::move(config), std::move(m_services),
                                       std::move(m_handler), std::move(m_setup), std::move(m_state));
    m_backend->attach(core);
    auto started = core->start_services();
    if (!started)
        return Result<Shell>::failure(started.error());
    return Shell(core);
}

// ---- Core ----

Core::Core(std::shared_ptr<Backend> backend, ShellConfig config,
           std::vector<std::unique_ptr<Service>> services, CommandHandler handler, SetupHook setup,
           std::map<std::type_index, std::shared_ptr<const void>> state)
    : m_backend(std::move(backend)), m_config(std::move(config)), m_state(std::move(state)),
      m_services(std::move(services)), m_handler(std::move(handler)), m_setup(std::move(setup)) {}

const void* Core::state(std::type_index type) const {
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second.get();
}

std::string Core::refusal_text(std::string_view command) const {
    if (m_config.access.refusal)
        return m_config.access.refusal(command);
    return "Command " + std::string(command) + " refused";
}

Status<> Core::start_services() {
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

std::shared_ptr<Window> Core::find_window(std::string_view label) {
    std::lock_guard guard(m_windows_lock);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> Core::windows() {
    std::lock_guard guard(m_windows_lock);
    std::vector<std::shared_ptr<Window>> all;
    for (auto& [label, window] : m_windows)
        all.push_back(window);
    return all;
}

void Core::on_main(std::function<void()> job) {
    if (m_backend->is_main_thread())
        job();
    else
        m_backend->dispatch(std::move(job));
}

// ---- Window ----

Window::Window(WeakShell shell, std::string label, std::shared_ptr<WindowHooks> hooks)
    : m_core(std::move(shell.m_core)), m_label(std::move(label)), m_hooks(std::move(hooks)) {}

template <class T> Result<T> Window::request(std::function<Result<T>(WindowHooks&)> job) {
    auto core = Core::lend(m_core);
    if (!core)
        return Result<T>::failure("the window event loop has ended");
    return core->call_on_main<T>([hooks = m_hooks, label = m_label, job = std::move(job)]() -> Result<T> {
        if (!hooks->is_open())
            return Result<T>::failure("the window " + label + " is closed");
        return job(*hooks);
    });
}

Status<> Window::show() {
    return request<Unit>([](WindowHooks& w) { return w.show(); });
}
Status<> Window::hide() {
    return request<Unit>([](WindowHooks& w) { return w.hide(); });
}
Status<> Window::set_focus() {
    return request<Unit>([](WindowHooks& w) { return w.set_focus(); });
}
Result<PhysicalSize> Window::inner_size() {
    return request<PhysicalSize>([](WindowHooks& w) { return w.inner_size(); });
}
Result<PhysicalPosition> Window::outer_position() {
    return request<PhysicalPosition>([](WindowHooks& w) { return w.outer_position(); });
}
Result<bool> Window::is_maximized() {
    return request<bool>([](WindowHooks& w) { return w.is_maximized(); });
}
Result<bool> Window::is_minimized() {
    return request<bool>([](WindowHooks& w) { return w.is_minimized(); });
}
Result<bool> Window::is_fullscreen() {
    return request<bool>([](WindowHooks& w) { return w.is_fullscreen(); });
}
Result<bool> Window::is_decorated() {
    return request<bool>([](WindowHooks& w) { return w.is_decorated(); });
}
Result<bool> Window::is_resizable() {
    return request<bool>([](WindowHooks& w) { return w.is_resizable(); });
}
Result<bool> Window::is_visible() {
    return request<bool>([](WindowHooks& w) { return w.is_visible(); });
}
Status<> Window::set_decorations(bool on) {
    return request<Unit>([on](WindowHooks& w) { return w.set_decorations(on); });
}
Status<> Window::set_position(PhysicalPosition position) {
    return request<Unit>([position](WindowHooks& w) { return w.set_position(position); });
}
Status<> Window::set_size(PhysicalSize size) {
    if (size.width == 0 || size.height == 0)
        return Status<>::failure("a window size must be above zero");
    return request<Unit>([size](WindowHooks& w) { return w.set_size(size); });
}
Status<> Window::maximize() {
    return request<Unit>([](WindowHooks& w) { return w.maximize(); });
}
Status<> Window::set_fullscreen(bool on) {
    return request<Unit>([on](WindowHooks& w) { return w.set_fullscreen(on); });
}
Status<> Window::minimize() {
    return request<Unit>([](WindowHooks& w) { return w.minimize(); });
}
Status<> Window::unminimize() {
    return request<Unit>([](WindowHooks& w) { return w.unminimize(); });
}
std::vector<Monitor> Window::available_monitors() {
    // The screens do not depend on the window, so a closed one still answers.
    auto core = Core::lend(m_core);
    if (!core)
        return {};
    auto monitors = core->call_on_main<std::vector<Monitor>>(
        [hooks = m_hooks]() -> Result<std::vector<Monitor>> { return hooks->available_monitors(); });
    return monitors ? *monitors : std::vector<Monitor>();
}

static bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

static std::string invalid_event_name(std::string_view name) {
    return "invalid event name `" + std::string(name) +
           "`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed";
}

// Payloads are held to the bounds of page arguments before anything copies or serializes them: both
// recurse into the value.
static std::optional<std::string> event_refusal(std::string_view event, const Json& payload) {
    if (!valid_event_name(event))
        return invalid_event_name(event);
    if (auto refusal = page_value_refusal(payload))
        return "invalid payload for event `" + std::string(event) + "`: " + *refusal;
    return std::nullopt;
}

Status<> Core::emit(std::string_view event, const Json& payload) {
    if (auto refusal = event_refusal(event, payload))
        return Status<>::failure(*refusal);
    // Queued work holds the shell weakly: work the loop never ran must not keep it alive after the run.
    on_main([weak = weak_from_this(), event = std::string(event), payload] {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& window : self->windows())
            window->hooks().deliver_event(event, payload);
    });
    return success();
}

Status<> Core::emit_to(std::string_view target, std::string_view event, const Json& payload) {
    if (auto refusal = event_refusal(event, payload))
        return Status<>::failure(*refusal);
    on_main([weak = weak_from_this(), target = std::string(target), event = std::string(event), payload] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto window = self->find_window(target))
            window->hooks().deliver_event(event, payload);
    });
    return success();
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

// ---- TaskRunner ----

struct TaskRunner::Shared {
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    size_t pending = 0;
    bool stopping = false;
};

TaskRunner::TaskRunner() : m_shared(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->stopping = true;
    }
    m_shared->changed.notify_all();
    std::lock_guard guard(m_workers_lock);
    for (auto& worker : m_workers) {
        // The last reference to the shell can go with a job's own captures, on its own thread.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else if (worker.thread.joinable())
            worker.thread.join();
    }
}

void TaskRunner::join_ended(std::unique_lock<std::mutex>&) {
    std::erase_if(m_workers, [](Worker& worker) {
        if (!worker.done->load())
            return false;
        worker.thread.join();
        return true;
    });
}

void TaskRunner::spawn(std::function<void()> job, bool counted) {
    std::unique_lock workers(m_workers_lock);
    join_ended(workers);
    {
        std::lock_guard guard(m_shared->lock);
        if (m_shared->stopping)
            return;
        ++m_shared->running;
        if (counted)
            ++m_shared->pending;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back({std::thread([shared = m_shared, job = std::move(job), counted, done]() mutable {
                             try {
                                 job();
                             } catch (...) {
                                 // A job's failure must not take the program down; its call is answered by
                                 // the job.
                             }
                             // Its captures (the shell's handle among them) go before it counts as ended.
                             job = nullptr;
                             done->store(true);
                             {
                                 std::lock_guard guard(shared->lock);
                                 --shared->running;
                                 if (counted)
                                     --shared->pending;
                             }
                             shared->changed.notify_all();
                         }),
                         done});
}

size_t TaskRunner::pending() const {
    std::lock_guard guard(m_shared->lock);
    return m_shared->pending;
}

bool TaskRunner::stop(std::chrono::milliseconds bound) {
    bool ended = false;
    {
        std::unique_lock guard(m_shared->lock);
        m_shared->stopping = true;
        m_shared->changed.notify_all();
        ended = m_shared->changed.wait_for(guard, bound, [&] { return m_shared->running == 0; });
    }
    std::unique_lock workers(m_workers_lock);
    join_ended(workers);
    return ended;
}

void TaskRunner::wait_for_stop() {
    std::unique_lock guard(m_shared->lock);
    m_shared->changed.wait(guard, [&] { return m_shared->stopping; });
}

void Core::run_event(const RunEvent& event) {
    Shell app = shell();
    for (auto& service : m_services)
        service->run_event(app, event);
    if (m_run_handler)
        m_run_handler(app, event);
}

bool Core::close_requested(const std::string& label) {
    bool cancelled = false;
    RunEvent event{.kind = RunEvent::Kind::CloseRequested, .label = label};
    event.prevent_close = [&cancelled] { cancelled = true; };
    run_event(event);
    return cancelled;
}

void Core::forget_window(const std::string& label) {
    std::lock_guard guard(m_windows_lock);
    m_windows.erase(label);
}

void Core::window_event(RunEvent event) {
    run_event(event);
}

void Core::window_destroyed(const std::string& label) {
    bool last = false;
    {
        std::lock_guard guard(m_windows_lock);
        m_windows.erase(label);
        last = m_windows.empty();
    }
    run_event(RunEvent{.kind = RunEvent::Kind::WindowDestroyed, .label = label});
    if (last)
        (void)request_exit(0);
}

bool Core::serve_event_command(PageCall& call) {
    const auto& command = call.command;
    if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to")
        return false;
    const Json& args = call.args;
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (args.is_object() && args.contains(key) && args[key].is_string())
            return args[key].get<std::string>();
        return std::nullopt;
    };
    auto event = text_arg("event");
    if (!event) {
        call.reply.reject("invalid args `event` for command `" + command + "`: missing or not a string");
        return true;
    }
    if (!valid_event_name(*event)) {
        call.reply.reject(invalid_event_name(*event));
        return true;
    }
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
    if (command == "listen") {
        call.reply.resolve(m_next_listener++);
    } else if (command == "unlisten") {
        call.reply.resolve(nullptr);
    } else if (command == "emit") {
        if (auto emitted = emit(*event, payload); !emitted)
            call.reply.reject(emitted.error());
        else
            call.reply.resolve(nullptr);
    } else {
        auto target = text_arg("target");
        if (!target) {
            call.reply.reject("invalid args `target` for command `emit_to`: missing or not a string");
            return true;
        }
        if (auto emitted = emit_to(*target, *event, payload); !emitted)
            call.reply.reject(emitted.error());
        else
            call.reply.resolve(nullptr);
    }
    return true;
}

std::optional<std::string> Core::decode_arguments(PageCall& call) {
    const PageArgsLimits limits;
    if (call.raw && call.raw->size() > limits.max_bytes)
        return "larger than " + std::to_string(limits.max_bytes) + " bytes";
    if (!call.args_text)
        return std::nullopt;
    std::string text = std::move(*call.args_text);
    call.args_text.reset();
    try {
        call.args = parse_page_args(text, &call.duplicate_keys, limits);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

void Core::handle_page_call(PageCall call) {
    try {
        const auto& allows = m_config.access.allows;
        if (!allows || !allows(call.command, call.window, call.page)) {
            call.reply.reject(refusal_text(call.command));
            return;
        }
        // Decoded only now: a page the access list refuses gets no work done on what it sent.
        if (auto refusal = decode_arguments(call)) {
            call.reply.reject("invalid arguments for command " + call.command + ": " + *refusal);
            return;
        }
        if (serve_event_command(call))
            return;
        Shell app = shell();
        if (m_handler && m_handler(app, call))
            return;
        call.reply.reject("Command " + call.command + " not found");
    } catch (const std::exception& error) {
        call.reply.reject(std::string(error.what()));
    } catch (...) {
        call.reply.reject("internal error");
    }
}

} // namespace varnok::shell
