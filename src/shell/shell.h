#pragma once

// The shell interface: everything the program knows of the platform. Two backends implement it:
// shell/gtk (the product on Linux) and shell/headless (in memory, for tests and varnok-headless).
//
// Threads: the event loop runs on the main thread. Calls marked "any thread" may be made from task
// runner threads and service worker threads; the shell carries them out on the main thread and never
// blocks the caller on the page. Everything else is called by the shell on the main thread.

#include "result.h"
#include "shell/shell_config.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace varnok::shell {

// The URI scheme of the pages the shell serves itself (the access list's local context).
inline constexpr std::string_view kLocalScheme = "varnok";

// Whether the address is on the local scheme; schemes compare without regard to case.
bool is_local_address(std::string_view address);

// Ordered, so that replies keep the member order the program writes.
using Json = nlohmann::ordered_json;

// The one-shot reply channel of a page call. Copies share one state: the first answer wins and
// every later one is dropped, so a call is answered exactly once. Any thread.
class Reply {
  public:
    using Sink = std::function<void(bool ok, const Json& value)>;

    Reply() = default;
    explicit Reply(Sink sink) : m_state(std::make_shared<State>()) { m_state->sink = std::move(sink); }

    void resolve(const Json& value) { answer(true, value); }
    void reject(const Json& value) { answer(false, value); }
    bool answered() const { return !m_state || m_state->answered.load(); }

  private:
    struct State {
        std::atomic<bool> answered{false};
        Sink sink;
    };
    void answer(bool ok, const Json& value) {
        if (!m_state || m_state->answered.exchange(true))
            return;
        auto sink = std::move(m_state->sink);
        if (sink)
            sink(ok, value);
    }
    std::shared_ptr<State> m_state;
};

// A command call from a page, as the bridge hands it over.
struct PageCall {
    std::string command;
    Json args = Json::object();
    // Members given twice in the arguments' JSON text, as (JSON pointer of the object, key); the
    // parsed `args` keeps the last of them.
    std::vector<std::pair<std::string, std::string>> duplicate_keys;
    // The arguments' JSON text as the page sent it, when the bridge leaves the decoding to the core:
    // the core decodes it into `args` and `duplicate_keys` only after the access list allowed the call.
    std::optional<std::string> args_text;
    std::optional<std::string> raw; // a raw byte body instead of JSON arguments
    std::string window = "main";    // label of the calling window
    PageContext page;               // the committed top-frame address when the call arrived
    Reply reply;
};

class Core;
class PlatformService; // shell/platform.h

struct PhysicalPosition {
    int32_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    uint32_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
};

class WeakShell;

// What a backend does for one of its windows. Main thread only: the core's Window brings every
// request there and checks first that the window is still open.
class WindowHooks {
  public:
    virtual ~WindowHooks() = default;
    // False once the platform's window is gone.
    virtual bool is_open() const = 0;

    virtual Status<> show() = 0;
    virtual Status<> hide() = 0;
    virtual Status<> set_focus() = 0;

    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_resizable() = 0;
    virtual Result<bool> is_visible() = 0;

    virtual Status<> set_decorations(bool on) = 0;
    virtual Status<> set_position(PhysicalPosition position) = 0;
    // Never zero in either direction.
    virtual Status<> set_size(PhysicalSize size) = 0;
    virtual Status<> maximize() = 0;
    virtual Status<> set_fullscreen(bool on) = 0;
    // Into the dock or task bar, and back from there to the front.
    virtual Status<> minimize() = 0;
    virtual Status<> unminimize() = 0;

    // The connected screens, in physical pixels.
    virtual std::vector<Monitor> available_monitors() = 0;

    // Hands a page event to the window's page, which passes it to each of its listeners of that name.
    virtual void deliver_event(const std::string& event, const Json& payload) = 0;
};

// A window by label. Every request answers success or an error text. Any thread: a request made
// off the main thread waits there for its answer, and fails once the event loop has ended.
class Window {
  public:
    Window(WeakShell shell, std::string label, std::shared_ptr<WindowHooks> hooks);
    const std::string& label() const { return m_label; }

    Status<> show();
    Status<> hide();
    Status<> set_focus();

    Result<PhysicalSize> inner_size();
    Result<PhysicalPosition> outer_position();
    Result<bool> is_maximized();
    Result<bool> is_minimized();
    Result<bool> is_fullscreen();
    Result<bool> is_decorated();
    Result<bool> is_resizable();
    Result<bool> is_visible();

    Status<> set_decorations(bool on);
    Status<> set_position(PhysicalPosition position);
    Status<> set_size(PhysicalSize size);
    Status<> maximize();
    Status<> set_fullscreen(bool on);
    Status<> minimize();
    Status<> unminimize();

    std::vector<Monitor> available_monitors();

    // The backend's side of the window (main thread).
    WindowHooks& hooks() const { return *m_hooks; }

  private:
    template <class T> Result<T> request(std::function<Result<T>(WindowHooks&)> job);

    std::shared_ptr<Core> lock() const;
    std::weak_ptr<Core> m_core;
    std::string m_label;
    std::shared_ptr<WindowHooks> m_hooks;
};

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
        MenuEvent,
        TrayEvent,
        PageLoaded, // a window finished loading a page, the program's own local pages included
    };
    Kind kind = Kind::Ready;
    std::string label;                   // the window, for window events
    int exit_code = 0;                   // ExitRequested
    std::vector<std::string> urls;       // Opened
    PhysicalPosition position;           // WindowMoved
    PhysicalSize size;                   // WindowResized
    std::function<void()> prevent_close; // CloseRequested
    bool local_page = false;             // PageLoaded: a page the shell serves itself
};

// ---- Services ----

// A notification as the program posts it: numeric id, title, body and an ordered map of extra entries.
struct NotificationRecord {
    int32_t id = 0;
    std::string title;
    std::string body;
    Json extra = Json::object();
};

// An activation event as the service hands it to listeners:
// {"actionId": "...", "inputValue": null | "...", "notification": {"id":…, "title":…, "body":…, "extra":
// {…}}}
using ActivationListener = std::function<void(const Json& event)>;

class NotificationService {
  public:
    using PostDone = std::function<void(const Status<>& outcome)>;

    virtual ~NotificationService() = default;
    // Starts the post and returns at once; `done` gets the outcome exactly once, on a thread of the
    // service, when the desktop has answered or the service gave up waiting. The error carries the
    // service's own description. Any thread.
    virtual void post(const NotificationRecord& record, PostDone done) = 0;
    // Listeners are called on a worker thread of the service, for the rest of the run.
    virtual void add_activation_listener(ActivationListener listener) = 0;
};

class OpenerService {
  public:
    virtual ~OpenerService() = default;
    // Opens the address with the system's default handler for its scheme; does not wait for it.
    virtual Status<> open_url(const std::string& url) = 0;
    // Shows the file, selected, in its folder in the desktop's file manager, or opens the folder
    // where no file manager takes the request; never opens the file itself. Returns at once; a
    // failure is written to standard error. Main thread.
    virtual void show_in_folder(const std::filesystem::path& file) = 0;
};

struct MenuItemSpec {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<bool> checked; // set for a check item
};

// A tray menu item. The rules of a check mark are kept here once; a backend shows the mark.
class MenuItem {
  public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    // Sets a check item's mark; fails for an item without one. Any thread.
    Status<> set_checked(bool checked);
    // What a menu does to a check item when it is clicked: the mark flips, which the program does not
    // see as a request. Nothing for another item. Main thread.
    void flip_if_check();

  protected:
    virtual bool is_check() const = 0;
    virtual bool shown_mark() const = 0; // main thread
    // `requested`: the program asked for it (any thread); otherwise the menu's own flip (main thread).
    virtual void show_mark(bool checked, bool requested) = 0;
};

struct TrayPointerEvent {
    std::string kind;   // "click", "double-click", "enter", "move", "leave"
    std::string button; // "left", "right", "middle"
    std::string state;  // "up", "down"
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

struct TraySpec {
    std::optional<Rgba32> icon;
    bool icon_as_template = false;
    std::vector<std::shared_ptr<MenuItem>> menu;
    bool menu_on_left_click = false;
    std::function<void(Shell&, const std::string& item_id)> on_menu_event;
    std::function<void(Shell&, const TrayPointerEvent&)> on_icon_event;
};

class TrayService {
  public:
    virtual ~TrayService() = default;
    virtual Result<std::shared_ptr<MenuItem>> create_item(const MenuItemSpec& spec) = 0;
    // The tray keeps the icon and its menu alive until the program ends.
    virtual Status<> create_tray(TraySpec spec) = 0;
    // Whether the desktop has a host that shows tray icons now; false until the backend knows. Any
    // thread.
    virtual bool host_present() const = 0;
};

// The desktop's colour preference, as desktops publish it.
enum class ColorScheme { NoPreference, PreferDark, PreferLight };

// What the desktop around the program offers and asks: its colour preference and the languages of
// its user. Main thread.
class DesktopService {
  public:
    virtual ~DesktopService() = default;
    // Calls the listener on the main thread with the desktop's colour scheme once it is known, then on
    // every change; never when the desktop publishes none.
    virtual void watch_color_scheme(std::function<void(ColorScheme)> listener) = 0;
    // The toolkit's dark preference, which the pages' prefers-color-scheme follows; nothing gives the
    // toolkit its own setting back.
    virtual void set_prefer_dark(std::optional<bool> dark) = 0;
    // The user's languages, most wanted first, as locale names without encoding ("fa_IR", "en", "C").
    virtual std::vector<std::string> user_languages() const = 0;
    // Checks the spelling of the pages' text fields in those of the languages (locale names) whose
    // dictionaries are installed, and returns those; none turns it off.
    virtual std::vector<std::string> set_spelling_languages(const std::vector<std::string>& languages) = 0;
};

// A service installed on the builder. Each hook runs on the main thread.
class Service {
  public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    // Runs while the shell is built, in installation order. An error fails the build.
    virtual Status<> start(Shell& app) = 0;
    virtual void window_created(Shell&, Window&) {}
    virtual void run_event(Shell&, const RunEvent&) {}
    // The service's exit handling, before the process ends.
    virtual void exit(Shell&) {}
    // Script the service puts into every page of the main window, at document start.
    virtual std::string page_script() const { return {}; }
};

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

// What a page may send, in page call arguments and in event payloads. A legitimate call carries a few
// hundred bytes two levels deep; the bounds keep the worst a page can send to a few milliseconds of
// work and a few megabytes of memory, and every recursive walk of a value (copy, compare, dump) far
// from the end of a thread's stack.
struct PageArgsLimits {
    size_t max_bytes = 1 << 20; // the text (or, for a built value, about its JSON text)
    size_t max_depth = 128;     // open arrays and objects, one inside the other
    size_t max_values = 10'000; // every value, members and elements included
};

// A page's value beyond a bound; what() says which.
class PageArgsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses JSON text as page arguments arrive, noting members given twice (see PageCall), in time linear
// in the text. Throws nlohmann::json::parse_error on malformed text and PageArgsError beyond a bound.
Json parse_page_args(std::string_view text, std::vector<std::pair<std::string, std::string>>* duplicates,
                     const PageArgsLimits& limits = {});

// Why a built value is beyond the bounds, or nothing. Never recurses, so any depth is safe to check.
std::optional<std::string> page_value_refusal(const Json& value, const PageArgsLimits& limits = {});

// The per-user application data folder: $XDG_DATA_HOME (or ~/.local/share) + identifier on Linux,
// ~/Library/Application Support + identifier on macOS.
Result<std::filesystem::path> app_data_dir_for(std::string_view identifier);

} // namespace varnok::shell
