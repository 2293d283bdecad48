/*
 * Runs the shell with no desktop behind it: windows and services are plain state behind locks, and
 * the requests made of them can be read back or followed through the sink. The thread that builds
 * the backend counts as the main thread; other threads reach it through dispatch, and
 * run_until_idle or run_on_worker take the queued jobs and run them there. run_loop tells the core
 * it is ready, drains that queue and then hands over to the driver, if one is set. State is
 * changed under a lock, but the sink, listeners and jobs are called after its release, because
 * they may call back in. Notification answers come from a thread of their own and count as pending
 * work, so that going idle waits for them.
 */
#include "shell/headless/headless.h"
#include "support/platform_paths.h"

#include <cstdio>

namespace varnok::shell::headless {

// ---- services ----

class HeadlessBackend::Notifications final : public NotificationService {
  public:
    explicit Notifications(HeadlessBackend& backend) : m_backend(backend) {}
    // Setting stopping does not discard answers: the thread leaves its loop once the queue is
    // empty, and the join waits for that. A thread cannot join itself, so when the destructor runs
    // on the answering thread it detaches instead, and the loop finishes on its own reference to
    // Answers.
    ~Notifications() override {
        {
            std::lock_guard guard(m_answers->lock);
            m_answers->stopping = true;
        }
        m_answers->changed.notify_all();
        // The shell's last reference can go with an answer's captures, on the answering thread.
        if (m_answerer.joinable() && m_answerer.get_id() == std::this_thread::get_id())
            m_answerer.detach();
        else if (m_answerer.joinable())
            m_answerer.join();
    }

    // Answered later on a thread of the service's own, never inside the call: where the desktop's
    // service answers.
    void post(const NotificationRecord& record, PostDone done) override {
        // The exchange reads and clears the fault in one step, so one request for a failure spoils
        // one post even if several threads post at once. A failed post is neither recorded nor
        // reported, yet its callback still gets an answer.
        if (m_backend.m_fail_post.exchange(false)) {
            answer(std::move(done), Status<>::failure("the notification service is not available"));
            return;
        }
        {
            std::lock_guard guard(m_lock);
            m_posted.push_back(record);
        }
        Json line = Json::object();
        line["notification"] = {
            {"id", record.id}, {"title", record.title}, {"body", record.body}, {"extra", record.extra}};
        // Reported before the answer is queued, so the notification's line precedes whatever the
        // callback makes the program report.
        m_backend.emit_line(line);
        answer(std::move(done), success());
    }

    // Posts whose answer has not yet been given.
    size_t unanswered() const {
        std::lock_guard guard(m_answers->lock);
        // An answer being given has left the queue but is not finished, so it is added. With two
        // queued and one taken out this is 1 + 1 = 2, and it drops to 1 when that callback has
        // returned.
        return m_answers->queue.size() + m_answers->answering;
    }

    void add_activation_listener(ActivationListener listener) override {
        std::lock_guard guard(m_lock);
        m_listeners.push_back(std::move(listener));
    }

    // Returns a copy, so the caller can run the listeners without holding the lock and a listener
    // may register another one.
    std::vector<ActivationListener> listeners() const {
        std::lock_guard guard(m_lock);
        return m_listeners;
    }
    std::vector<NotificationRecord> posted() const {
        std::lock_guard guard(m_lock);
        return m_posted;
    }

  private:
    // The answering thread's state, shared with it: it may outlive the service (see the destructor).
    struct Answers {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::function<void()>> queue;
        size_t answering = 0;
        bool stopping = false;
    };

    // Binds the callback to its outcome and queues the pair for the answering thread, which is
    // started by the first answer. The order of locks here is Answers' lock and then m_lock; code
    // that needs both must take them in that order or risk a deadlock.
    void answer(PostDone done, Status<> outcome) {
        {
            std::lock_guard guard(m_answers->lock);
            m_answers->queue.emplace_back(
                [done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
            std::lock_guard thread_guard(m_lock);
            // The thread captures the shared Answers and not the service, which is what lets it go
            // on after a detach.
            if (!m_answerer.joinable())
                m_answerer = std::thread([answers = m_answers] { answer_posts(*answers); });
        }
        m_answers->changed.notify_all();
    }

    // Gives the answers in order, each under no lock; those still queued at the end are given too,
    // as each post gets its outcome exactly once.
    static void answer_posts(Answers& answers) {
        std::unique_lock guard(answers.lock);
        for (;;) {
            // The queue is tested again after every wake, so a stop with three answers left still
            // gives all three before the return below.
            answers.changed.wait(guard, [&] { return answers.stopping || !answers.queue.empty(); });
            if (answers.queue.empty())
                return;
            auto next = std::move(answers.queue.front());
            answers.queue.pop_front();
            // Counted before the lock is released, so there is no moment at which unanswered()
            // misses this answer.
            ++answers.answering;
            guard.unlock();
            next();
            // Drops the callback's captures while the lock is free. They may hold the last
            // reference to the shell, and the service's destructor takes this same lock. The
            // answer also stays counted until they are gone.
            next = nullptr;
            guard.lock();
            --answers.answering;
        }
    }

    HeadlessBackend& m_backend;
    mutable std::mutex m_lock;
    std::vector<ActivationListener> m_listeners;
    std::vector<NotificationRecord> m_posted;
    const std::shared_ptr<Answers> m_answers = std::make_shared<Answers>();
    std::thread m_answerer;
};

class HeadlessBackend::Opener final : public OpenerService {
  public:
    explicit Opener(HeadlessBackend& backend) : m_backend(backend) {}

    Status<> open_url(const std::string& url) override {
        // Clears the fault as it is read, so the following call succeeds again. The refused
        // address is not recorded.
        if (m_backend.m_fail_open.exchange(false))
            return Status<>::failure("no handler could be started for the address");
        {
            std::lock_guard guard(m_lock);
            m_opened.push_back(url);
        }
        // Sent once the lock is released, as the sink may ask the backend for the opened
        // addresses.
        m_backend.emit_line(Json{{"opened", url}});
        return success();
    }

    void show_in_folder(const std::filesystem::path& file) override {
        {
            std::lock_guard guard(m_lock);
            m_shown.push_back(file);
        }
        m_backend.emit_line(Json{{"shown_in_folder", file.string()}});
    }

    std::vector<std::string> opened() const {
        std::lock_guard guard(m_lock);
        return m_opened;
    }

  private:
    HeadlessBackend& m_backend;
    mutable std::mutex m_lock;
    std::vector<std::string> m_opened;
    std::vector<std::filesystem::path> m_shown;
};

class HeadlessBackend::Desktop final : public DesktopService {
  public:
    // Registering does not report the current scheme; a listener first hears of one at the next
    // set_color_scheme.
    void watch_color_scheme(std::function<void(ColorScheme)> listener) override {
        std::lock_guard guard(m_lock);
        m_listeners.push_back(std::move(listener));
    }
    void set_prefer_dark(std::optional<bool> dark) override {
        std::lock_guard guard(m_lock);
        m_prefer_dark = dark;
    }
    std::vector<std::string> user_languages() const override {
        std::lock_guard guard(m_lock);
        return m_user_languages;
    }
    // Keeps the requested languages that have a dictionary, in the order requested, and returns
    // what was kept. Asked for de, en, fr with en and de installed, it gives de, en. Each call
    // replaces the previous choice, and with no dictionaries the result is empty.
    std::vector<std::string> set_spelling_languages(const std::vector<std::string>& languages) override {
        std::lock_guard guard(m_lock);
        m_spelling.clear();
        for (const auto& language : languages)
            for (const auto& installed : m_dictionaries)
                if (language == installed)
                    m_spelling.push_back(language);
        return m_spelling;
    }

    std::vector<std::function<void(ColorScheme)>> listeners() const {
        std::lock_guard guard(m_lock);
        return m_listeners;
    }
    // Empty means the program has expressed no preference, or has withdrawn it, which differs from
    // a preference for light (false).
    std::optional<bool> prefer_dark() const {
        std::lock_guard guard(m_lock);
        return m_prefer_dark;
    }
    std::vector<std::string> spelling() const {
        std::lock_guard guard(m_lock);
        return m_spelling;
    }
    void set_languages(std::vector<std::string> user, std::vector<std::string> dictionaries) {
        std::lock_guard guard(m_lock);
        m_user_languages = std::move(user);
        m_dictionaries = std::move(dictionaries);
    }

  private:
    mutable std::mutex m_lock;
    std::vector<std::function<void(ColorScheme)>> m_listeners;
    std::optional<bool> m_prefer_dark;
    std::vector<std::string> m_user_languages{"C"};
    std::vector<std::string> m_dictionaries;
    std::vector<std::string> m_spelling;
};

class HeadlessBackend::Item final : public MenuItem,
                                    public std::enable_shared_from_this<HeadlessBackend::Item> {
  public:
    Item(HeadlessBackend& backend, MenuItemSpec spec) : m_backend(backend), m_spec(std::move(spec)) {}
    // Returned by reference without the lock. This holds because the id is not written after
    // construction: set_mark changes the checked field and nothing else in the spec.
    const std::string& id() const override { return m_spec.id; }

    MenuItemSpec spec() const {
        std::lock_guard guard(m_lock);
        return m_spec;
    }

  protected:
    // An absent value marks a plain item; false is a check item that is not ticked.
    bool is_check() const override {
        std::lock_guard guard(m_lock);
        return m_spec.checked.has_value();
    }
    bool shown_mark() const override {
        expect_main_thread(m_backend, "a tray menu's mark read off the main thread");
        std::lock_guard guard(m_lock);
        return m_spec.checked.value_or(false);
    }
    // Only what the program asks for is a request the driver reports. A request is shown through
    // the shell's one way onto the main thread, as a desktop's tray shows it.
    void show_mark(bool checked, bool requested) override {
        if (!requested) {
            expect_main_thread(m_backend, "a tray menu's own mark flip off the main thread");
            set_mark(checked);
            return;
        }
        // The job may run after the menu has let go of this item, so it holds a reference of its
        // own.
        auto self = shared_from_this();
        auto job = [self, checked] {
            self->set_mark(checked);
            self->m_backend.emit_line(Json{{"mark", {{"id", self->m_spec.id}, {"checked", checked}}}});
        };
        // With no running core there is no main thread to show the mark on, and the request is
        // dropped without a line.
        if (auto core = m_backend.core())
            core->on_main(std::move(job));
    }

  private:
    void set_mark(bool checked) {
        std::lock_guard guard(m_lock);
        m_spec.checked = checked;
    }

    HeadlessBackend& m_backend;
    mutable std::mutex m_lock;
    MenuItemSpec m_spec;
};

class HeadlessBackend::Tray final : public TrayService {
  public:
    explicit Tray(HeadlessBackend& backend) : m_backend(backend) {}

    // An id listed through fail_tray_item fails on each attempt, since the entry stays in the
    // list, unlike the one-time faults of the opener and of posts.
    Result<std::shared_ptr<MenuItem>> create_item(const MenuItemSpec& spec) override {
        for (auto& id : m_backend.m_failing_items)
            if (id == spec.id)
                return Result<std::shared_ptr<MenuItem>>::failure("failed to create menu item `" + spec.id +
                                                                  "`");
        return std::shared_ptr<MenuItem>(std::make_shared<Item>(m_backend, spec));
    }

    // Checks the whole menu before storing anything, so a foreign item leaves the earlier tray in
    // place and reports no line. The cast is needed because label and mark are read from the
    // headless item itself.
    Status<> create_tray(TraySpec spec) override {
        Json menu = Json::array();
        for (auto& item : spec.menu) {
            auto* headless_item = dynamic_cast<Item*>(item.get());
            if (!headless_item)
                return Status<>::failure("menu item from another shell");
            auto item_spec = headless_item->spec();
            // A plain item is reported with a null mark, which a reader can tell apart from an
            // unticked check item's false.
            menu.push_back({{"id", item_spec.id},
                            {"label", item_spec.label},
                            {"checked", item_spec.checked ? Json(*item_spec.checked) : Json(nullptr)}});
        }
        m_spec = std::move(spec);
        m_backend.emit_line(Json{{"tray", menu}});
        return success();
    }

    bool host_present() const override { return m_backend.m_tray_host.load(); }

    // Null until a tray has been created. It points into the stored spec, whose contents a later
    // create_tray replaces, so it is meant for immediate use and not for keeping.
    const TraySpec* spec() const { return m_spec ? &*m_spec : nullptr; }

  private:
    HeadlessBackend& m_backend;
    std::optional<TraySpec> m_spec;
};

// ---- window ----

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, std::string label, const WindowConfig& config)
    : m_backend(backend), m_label(std::move(label)) {
    // Created visible per configuration; the system places it.
    m_state.visible = config.visible;
    // A window created hidden has no focus even if the configuration asks for it, which matches
    // what set_focus does later.
    m_state.focused = config.visible && config.focus;
    m_state.decorated = config.decorations;
    m_state.resizable = config.resizable;
    m_state.size = {static_cast<uint32_t>(config.width), static_cast<uint32_t>(config.height)};
    m_state.position = {100, 100};
}

void HeadlessWindow::expect_hook_thread() const {
    expect_main_thread(m_backend, "a window hook called off the main thread");
}

Status<> HeadlessWindow::record(const std::string& request) {
    std::lock_guard guard(m_lock);
    m_requests.push_back(request);
    return success();
}

// Makes the window visible but leaves focus alone; the program has to ask for that separately. The
// line goes out after the lock is released, because the sink may read this window's state.
Status<> HeadlessWindow::show() {
    expect_hook_thread();
    {
        std::lock_guard guard(m_lock);
        m_state.visible = true;
        m_requests.push_back("show");
    }
    m_backend.emit_line(Json{{"window", m_label}, {"request", "show"}});
    return success();
}

// A hidden window cannot keep the focus, so both flags go together under one lock and no reader
// sees a window that is hidden and focused.
Status<> HeadlessWindow::hide() {
    expect_hook_thread();
    {
        std::lock_guard guard(m_lock);
        m_state.visible = false;
        m_state.focused = false;
        m_requests.push_back("hide");
    }
    m_backend.emit_line(Json{{"window", m_label}, {"request", "hide"}});
    return success();
}

Status<> HeadlessWindow::set_focus() {
    expect_hook_thread();
    {
        std::lock_guard guard(m_lock);
        // A request on a hidden window is recorded and succeeds, but gives no focus. Calling
        // show() and then set_focus() ends focused; the reverse order ends visible without focus.
        m_state.focused = m_state.visible;
        m_requests.push_back("focus");
    }
    m_backend.emit_line(Json{{"window", m_label}, {"request", "focus"}});
    return success();
}

// Takes the focus away but leaves visible set: a minimized window still answers true to
// is_visible.
Status<> HeadlessWindow::minimize() {
    expect_hook_thread();
    {
        std::lock_guard guard(m_lock);
        m_state.minimized = true;
        m_state.focused = false;
        m_requests.push_back("minimize");
    }
    m_backend.emit_line(Json{{"window", m_label}, {"request", "minimize"}});
    return success();
}

// Does not give back the focus that minimize took.
Status<> HeadlessWindow::unminimize() {
    expect_hook_thread();
    {
        std::lock_guard guard(m_lock);
        m_state.minimized = false;
        m_requests.push_back("unminimize");
    }
    m_backend.emit_line(Json{{"window", m_label}, {"request", "unminimize"}});
    return success();
}

// Each getter copies one field under the lock and cannot fail; the Result type comes from the
// hooks' interface. The position has its own function below because it can be unknown.
#define HEADLESS_GETTER(type, name, expr)                                                                    \
    Result<type> HeadlessWindow::name() {                                                                    \
        expect_hook_thread();                                                                                \
        std::lock_guard guard(m_lock);                                                                       \
        return expr;                                                                                         \
    }
HEADLESS_GETTER(PhysicalSize, inner_size, m_state.size)
HEADLESS_GETTER(bool, is_maximized, m_state.maximized)
HEADLESS_GETTER(bool, is_minimized, m_state.minimized)
HEADLESS_GETTER(bool, is_fullscreen, m_state.fullscreen)
HEADLESS_GETTER(bool, is_decorated, m_state.decorated)
HEADLESS_GETTER(bool, is_resizable, m_state.resizable)
HEADLESS_GETTER(bool, is_visible, m_state.visible)
#undef HEADLESS_GETTER

Result<PhysicalPosition> HeadlessWindow::outer_position() {
    expect_hook_thread();
    std::lock_guard guard(m_lock);
    if (!m_state.placeable)
        return Result<PhysicalPosition>::failure("the window's position is not known");
    return m_state.position;
}

// This and the geometry setters below are recorded in requests() but report no line.
Status<> HeadlessWindow::set_decorations(bool on) {
    expect_hook_thread();
    std::lock_guard guard(m_lock);
    m_state.decorated = on;
    m_requests.push_back("set_decorations");
    return success();
}

Status<> HeadlessWindow::set_position(PhysicalPosition position) {
    expect_hook_thread();
    std::lock_guard guard(m_lock);
    // Recorded before the check, so a test can see that the program tried even where placing is
    // refused. The stored position then stays as it was.
    m_requests.push_back("set_position");
    if (!m_state.placeable)
        return Status<>::failure("the window cannot be placed");
    m_state.position = position;
    return success();
}

Status<> HeadlessWindow::set_size(PhysicalSize size) {
    expect_hook_thread();
    std::lock_guard guard(m_lock);
    m_state.size = size;
    m_requests.push_back("set_size");
    return success();
}

// Sets the flag and nothing more: inner_size keeps returning the size from before.
Status<> HeadlessWindow::maximize() {
    expect_hook_thread();
    std::lock_guard guard(m_lock);
    m_state.maximized = true;
    m_requests.push_back("maximize");
    return success();
}

Status<> HeadlessWindow::set_fullscreen(bool on) {
    expect_hook_thread();
    std::lock_guard guard(m_lock);
    m_state.fullscreen = on;
    m_requests.push_back("set_fullscreen");
    return success();
}

std::vector<Monitor> HeadlessWindow::available_monitors() {
    expect_hook_thread();
    return m_backend.monitors();
}

// Page events of all windows go into one list held by the backend, under the backend's lock and
// not the window's, so their order across windows is kept.
void HeadlessWindow::deliver_event(const std::string& event, const Json& payload) {
    expect_hook_thread();
    {
        std::lock_guard guard(m_backend.m_lock);
        m_backend.m_events.emplace_back(event, payload);
    }
    m_backend.emit_line(Json{{"event", event}, {"payload", payload}});
}

HeadlessWindow::State HeadlessWindow::state() const {
    std::lock_guard guard(m_lock);
    return m_state;
}

// Replaces the whole state and records no request, since the change is not the program's. Reading
// with state(), changing a field and writing back is not one atomic step: a change made in between
// is lost. set_minimized avoids that for its one field.
void HeadlessWindow::set_state(const State& state) {
    std::lock_guard guard(m_lock);
    m_state = state;
}

void HeadlessWindow::set_minimized(bool minimized) {
    std::lock_guard guard(m_lock);
    m_state.minimized = minimized;
}

std::vector<std::string> HeadlessWindow::requests() const {
    std::lock_guard guard(m_lock);
    return m_requests;
}

// ---- backend ----

namespace {

// The process's own answers: the program under the driver runs as a real process of this user.
class ProcessPlatform final : public PlatformService {
  public:
    std::filesystem::path home_folder() const override { return support::home_folder(); }
    std::vector<std::string> command_line() const override { return support::own_command_line(); }
};

} // namespace

// The constructing thread is noted here as the main thread, so the backend has to be built on the
// thread that will call run_loop. The services receive a reference to a backend still under
// construction and only store it.
HeadlessBackend::HeadlessBackend(Sink sink)
    : m_sink(std::move(sink)), m_main_thread(std::this_thread::get_id()),
      m_notifications(std::make_unique<Notifications>(*this)), m_opener(std::make_unique<Opener>(*this)),
      m_tray(std::make_unique<Tray>(*this)), m_desktop(std::make_unique<Desktop>()),
      m_platform(std::make_unique<ProcessPlatform>()) {}

// Defined here and not in the header, where the service classes are only declared and their
// unique_ptr members could not be destroyed.
HeadlessBackend::~HeadlessBackend() = default;

// Copies the executable's name out of the configuration so that executable_path does not need a
// live core. If the core is already gone the name stays as it was.
void HeadlessBackend::attach(std::weak_ptr<Core> core) {
    Backend::attach(core);
    if (auto live = core.lock())
        m_entry_executable = live->config().entry_executable;
}

void HeadlessBackend::emit_line(const Json& line) {
    if (m_sink)
        m_sink(line);
}

// Can be called from any thread, the main one included, and never runs the job itself: jobs run
// later, in the order queued. The wake reaches both loops that may be waiting for work.
void HeadlessBackend::dispatch(std::function<void()> job) {
    {
        std::lock_guard guard(m_lock);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_all();
}

Result<std::shared_ptr<WindowHooks>> HeadlessBackend::create_window(const WindowConfig& window,
                                                                    const std::string& url) {
    auto created = std::make_shared<HeadlessWindow>(*this, window.label, window);
    auto state = created->state();
    state.url = url;
    // Read once, at creation, so a later set_windows_placeable does not affect windows that
    // already exist.
    state.placeable = m_placeable;
    created->set_state(state);
    // Queued, not called, because finish_page_load looks the window up in the core, which receives
    // it only when this function returns. The label and the answer about the address are copied,
    // as the job outlives the arguments.
    if (!m_hold_page_loads)
        dispatch(
            [this, label = window.label, local = is_local_address(url)] { finish_page_load(label, local); });
    return std::shared_ptr<WindowHooks>(created);
}

void HeadlessBackend::finish_page_load(const std::string& label, bool local) {
    auto core = this->core();
    // The window may have been closed between the queueing and now; a page without a window is
    // ignored.
    if (!core || !core->find_window(label))
        return;
    RunEvent loaded{.kind = RunEvent::Kind::PageLoaded, .label = label};
    loaded.local_page = local;
    core->window_event(std::move(loaded));
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(std::string_view label) {
    auto core = this->core();
    auto window = core ? core->find_window(label) : nullptr;
    auto* headless = window ? dynamic_cast<HeadlessWindow*>(&window->hooks()) : nullptr;
    // Points at the headless hooks but shares ownership of the core's window, so the window stays
    // alive as long as the caller holds the result.
    return headless ? std::shared_ptr<HeadlessWindow>(window, headless) : nullptr;
}

// The calling thread plays the main loop while the worker runs. Without that, a job that waits for
// something on the main thread would block for good. The worker uses this function's locals by
// reference, which the join at the end makes valid.
void HeadlessBackend::run_on_worker(std::function<void()> job) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job();
        {
            // Under the lock, so the wake cannot fall between the check and the wait below.
            std::lock_guard guard(m_lock);
            done = true;
        }
        m_wake.notify_all();
    });
    while (!done) {
        std::function<void()> next;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [&] { return !m_queue.empty() || done; });
            // Awake with an empty queue means the job is done, and the loop condition ends it.
            // Jobs still queued when the worker finishes are left for the next run_until_idle.
            if (m_queue.empty())
                continue;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        next();
    }
    worker.join();
}

// What run_until_idle waits for: the core's own tasks, if it still lives, plus the posts not yet
// answered.
size_t HeadlessBackend::pending_tasks() const {
    auto core = this->core();
    return (core ? core->pending_tasks() : 0) + m_notifications->unanswered();
}

void HeadlessBackend::run_until_idle() {
    for (;;) {
        std::function<void()> job;
        // Counted before the queue is looked at, under none of the backend's locks: what a task
        // queued before it ended is then in the queue, and the count's own locks (and the shell's
        // end, should this reference be its last) never nest in the backend's.
        const bool tasks_pending = pending_tasks() != 0;
        {
            std::unique_lock guard(m_lock);
            // Tasks report their end through a queued job or not at all; poll their count.
            if (tasks_pending)
                m_wake.wait_for(guard, std::chrono::milliseconds(5), [&] { return !m_queue.empty(); });
            // With one task pending and nothing queued, the loop waits up to 5 ms and counts
            // again. Once the count is 0 it looks at the queue one last time, so a job queued by
            // the ending task still runs before the return.
            if (m_queue.empty()) {
                if (!tasks_pending || m_quit)
                    return;
                continue;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Run with the lock released, so the job can dispatch further jobs, which this same loop
        // then picks up.
        job();
        if (m_quit)
            return;
    }
}

// The first drain delivers the page loads of windows created at start, so the driver begins with
// them done. The core is held just for the loop_ready call and not while the loop runs, so it can
// end meanwhile. If a driver returns without a quit, the exit code is the initial 0.
int HeadlessBackend::run_loop() {
    if (auto core = this->core())
        core->loop_ready();
    run_until_idle();
    if (m_driver && !m_quit)
        m_driver(*this);
    // Without a driver, or once it is done, the loop runs until something ends it.
    while (!m_quit && m_driver == nullptr) {
        run_until_idle();
        if (!m_quit && pending_tasks() == 0) {
            std::unique_lock guard(m_lock);
            // Keeps an idle loop from spinning. A job queued just before this wait may have sent
            // its wake already; the time limit means it is picked up after about 50 ms at the
            // latest.
            m_wake.wait_for(guard, std::chrono::milliseconds(50));
        }
    }
    return m_exit_code;
}

// The code is written before the atomic flag, so a loop that sees m_quit also sees the code that
// belongs to it. Jobs still queued may be left unrun.
void HeadlessBackend::quit_loop(int code) {
    m_exit_code = code;
    m_quit = true;
    m_wake.notify_all();
}

NotificationService& HeadlessBackend::notifications() {
    return *m_notifications;
}
TrayService& HeadlessBackend::tray() {
    return *m_tray;
}
DesktopService& HeadlessBackend::desktop() {
    return *m_desktop;
}
PlatformService& HeadlessBackend::platform() {
    return *m_platform;
}

void HeadlessBackend::set_color_scheme(ColorScheme scheme) {
    // The desktop's listeners run on the main thread.
    expect_main_thread(*this, "the desktop's colour scheme changed off the main thread");
    // Iterates over a copy taken under the desktop's lock, so a listener can call back into the
    // service, for instance to set its dark preference.
    for (auto& listener : m_desktop->listeners())
        listener(scheme);
}

std::optional<bool> HeadlessBackend::prefer_dark() const {
    return m_desktop->prefer_dark();
}

void HeadlessBackend::set_languages(std::vector<std::string> user, std::vector<std::string> dictionaries) {
    m_desktop->set_languages(std::move(user), std::move(dictionaries));
}

std::vector<std::string> HeadlessBackend::spelling_languages() const {
    return m_desktop->spelling();
}
OpenerService& HeadlessBackend::opener() {
    return *m_opener;
}

void HeadlessBackend::fatal(const std::string& message) {
    emit_line(Json{{"fatal", message}});
    std::fprintf(stderr, "%s\n", message.c_str());
    // _Exit runs no destructors and flushes no streams, so all open output streams are flushed
    // here first; otherwise the last lines could be lost.
    std::fflush(nullptr);
    std::_Exit(1);
}

// Joins the names without looking at the disk: a bundle at /opt/demo with the executable run gives
// /opt/demo/bin/run, whether or not it exists.
Result<std::filesystem::path> HeadlessBackend::executable_path() const {
    if (!m_bundle)
        return Result<std::filesystem::path>::failure(
            "no installed bundle: start the driver with --bundle DIR");
    return *m_bundle / "bin" / m_entry_executable;
}

std::vector<Monitor> HeadlessBackend::monitors() const {
    std::lock_guard guard(m_lock);
    return m_monitors;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard guard(m_lock);
    m_monitors = std::move(monitors);
}

// A check item flips its mark before the handler is called, so the handler reads the new one. An
// id that matches no item flips nothing but still reaches the handler; with no tray the click is
// ignored.
void HeadlessBackend::click_tray_item(const std::string& id) {
    auto* spec = m_tray->spec();
    if (!spec)
        return;
    for (auto& item : spec->menu)
        if (item->id() == id)
            item->flip_if_check();
    if (spec->on_menu_event) {
        Shell app = shell();
        spec->on_menu_event(app, id);
    }
}

void HeadlessBackend::tray_pointer_event(const TrayPointerEvent& event) {
    auto* spec = m_tray->spec();
    if (spec && spec->on_icon_event) {
        Shell app = shell();
        spec->on_icon_event(app, event);
    }
}

void HeadlessBackend::activate_notification(const Json& event) {
    // The listeners and the event are copied into the job, and one worker calls the listeners one
    // after another in the order they registered.
    run_on_worker([listeners = m_notifications->listeners(), event] {
        for (auto& listener : listeners)
            listener(event);
    });
}

// Plays the user closing a window: the core is asked first, and a true result means the program
// kept the window open. False is also returned when no core is running.
bool HeadlessBackend::close_window(const std::string& label) {
    auto core = this->core();
    if (!core)
        return false;
    bool cancelled = core->close_requested(label);
    emit_line(Json{{"close", label}, {"cancelled", cancelled}});
    // The window is looked up after the question, since handling it may have removed the window.
    // It is marked closed before the core hears of its destruction, and this reference keeps it
    // alive through both steps.
    if (auto window = this->window(label); !cancelled && window) {
        window->close();
        core->window_destroyed(label);
    }
    return cancelled;
}

std::vector<NotificationRecord> HeadlessBackend::posted() const {
    return m_notifications->posted();
}
void HeadlessBackend::set_activation_token(std::string token) {
    std::lock_guard lock(m_lock);
    m_activation_tokens.push_back(std::move(token));
}

std::vector<std::string> HeadlessBackend::activation_tokens() const {
    std::lock_guard lock(m_lock);
    return m_activation_tokens;
}

std::vector<std::string> HeadlessBackend::opened() const {
    return m_opener->opened();
}

// Gives copies with the marks as they are now, not as they were when the tray was created; empty
// before there is a tray.
std::vector<MenuItemSpec> HeadlessBackend::tray_menu() const {
    std::vector<MenuItemSpec> items;
    if (auto* spec = m_tray->spec())
        for (auto& item : spec->menu)
            if (auto* headless_item = dynamic_cast<Item*>(item.get()))
                items.push_back(headless_item->spec());
    return items;
}

std::vector<std::pair<std::string, Json>> HeadlessBackend::events() const {
    std::lock_guard guard(m_lock);
    return m_events;
}

} // namespace varnok::shell::headless
