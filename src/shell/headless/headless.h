#pragma once

// The shell kept in memory: windows with show/hide/focus and geometry state, an event queue run by
// the caller, recorded page events, and services that record what the program asks of them. Every
// observable thing is reported as one JSON line through the output sink.

#include "shell/core.h"

#include <deque>
#include <thread>

namespace varnok::shell::headless {

class HeadlessBackend;

// A window's state in memory. Its hooks run on the main thread like the GTK backend's; the state
// is also read by tests from other threads, so it keeps a lock.
class HeadlessWindow final : public WindowHooks {
  public:
    HeadlessWindow(HeadlessBackend& backend, std::string label, const WindowConfig& config);

    const std::string& label() const { return m_label; }
    bool is_open() const override { return m_open; }
    void close() { m_open = false; }
    Status<> show() override;
    Status<> hide() override;
    Status<> set_focus() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<bool> is_maximized() override;
    Result<bool> is_minimized() override;
    Result<bool> is_fullscreen() override;
    Result<bool> is_decorated() override;
    Result<bool> is_resizable() override;
    Result<bool> is_visible() override;
    Status<> set_decorations(bool on) override;
    Status<> set_position(PhysicalPosition position) override;
    Status<> set_size(PhysicalSize size) override;
    Status<> maximize() override;
    Status<> set_fullscreen(bool on) override;
    Status<> minimize() override;
    Status<> unminimize() override;
    std::vector<Monitor> available_monitors() override;
    void deliver_event(const std::string& event, const Json& payload) override;

    // State a test can look at or change (as the user would).
    struct State {
        bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
        bool decorated = true, resizable = true;
        // False: the window can neither be placed nor tell its position, as under Wayland.
        bool placeable = true;
        PhysicalPosition position{0, 0};
        PhysicalSize size{0, 0};
        std::string url;
    };
    State state() const;
    void set_state(const State& state);
    void set_minimized(bool minimized);
    // Every request the program made of this window, in order ("show", "hide", "focus", "set_size"…).
    std::vector<std::string> requests() const;

  private:
    Status<> record(const std::string& request);
    void expect_hook_thread() const;

    HeadlessBackend& m_backend;
    std::string m_label;
    std::atomic<bool> m_open{true};
    mutable std::mutex m_lock;
    State m_state;
    std::vector<std::string> m_requests;
};

class HeadlessBackend final : public Backend {
  public:
    using Sink = std::function<void(const Json& line)>;
    explicit HeadlessBackend(Sink sink = {});
    ~HeadlessBackend() override;

    void attach(std::weak_ptr<Core> core) override;
    void dispatch(std::function<void()> job) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == m_main_thread; }
    Result<std::shared_ptr<WindowHooks>> create_window(const WindowConfig& window,
                                                       const std::string& url) override;
    int run_loop() override;
    void quit_loop(int code) override;
    NotificationService& notifications() override;
    TrayService& tray() override;
    OpenerService& opener() override;
    DesktopService& desktop() override;
    PlatformService& platform() override;
    [[noreturn]] void fatal(const std::string& message) override;
    void restart_process() override {}
    Result<std::filesystem::path> executable_path() const override;
    void set_activation_token(std::string token) override;

    // ---- driving it ----

    // Called by run_loop once the core is ready; drives the program and returns when it is done
    // (or the loop was asked to quit). Without a driver the loop runs until an exit.
    void set_driver(std::function<void(HeadlessBackend&)> driver) { m_driver = std::move(driver); }
    // Runs queued jobs until none is queued and no counted task is pending, or the loop quit.
    void run_until_idle();
    bool quit_requested() const { return m_quit; }
    int exit_code() const { return m_exit_code; }
    // The headless side of the window with that label, or nothing.
    std::shared_ptr<HeadlessWindow> window(std::string_view label);
    // The running shell; empty once it has ended.
    Shell shell() { return Shell(core()); }
    void emit_line(const Json& line);

    // Screens, in physical pixels; one 1920x1080 screen unless changed.
    std::vector<Monitor> monitors() const;
    void set_monitors(std::vector<Monitor> monitors);
    // Windows created from now on cannot be placed nor tell their position, as under Wayland.
    void set_windows_placeable(bool placeable) { m_placeable = placeable; }
    // A window loads its page at once, as soon as the loop serves it: its PageLoaded comes before
    // anything the driver does. Windows created while held load nothing until finish_page_load.
    void hold_page_loads(bool hold) { m_hold_page_loads = hold; }
    // The window's page (the shell's own page when `local`) has loaded. Main thread.
    void finish_page_load(const std::string& label, bool local = false);

    // Faults: the next opener call or post fails with a service error.
    void fail_next_open() { m_fail_open = true; }
    void fail_next_post() { m_fail_post = true; }
    // Tray items whose creation fails (by id).
    void fail_tray_item(std::string id) { m_failing_items.push_back(std::move(id)); }
    void set_bundle(std::filesystem::path bundle) { m_bundle = std::move(bundle); }
    // Whether a tray host shows the icon (there is one unless a test says otherwise).
    void set_tray_host(bool present) { m_tray_host = present; }

    // The desktop's side: its colour scheme changes (main thread; listeners run at once);
    // the user's languages and the installed dictionaries; what the program set.
    void set_color_scheme(ColorScheme scheme);
    std::optional<bool> prefer_dark() const;
    void set_languages(std::vector<std::string> user, std::vector<std::string> dictionaries);
    std::vector<std::string> spelling_languages() const;

    // The user's side of the services.
    void click_tray_item(const std::string& id);
    void tray_pointer_event(const TrayPointerEvent& event);
    // Runs the job on a thread of its own, as a service's worker would, and serves the main thread's
    // queue until it ends: what the job asks of the main thread is done meanwhile. Main thread.
    void run_on_worker(std::function<void()> job);
    // Hands the event to every activation listener on a worker thread, and waits for them.
    void activate_notification(const Json& event);
    bool close_window(const std::string& label);

    std::vector<NotificationRecord> posted() const;
    std::vector<std::string> opened() const;
    std::vector<MenuItemSpec> tray_menu() const;
    std::vector<std::pair<std::string, Json>> events() const;
    // Every activation token handed to the shell, in order.
    std::vector<std::string> activation_tokens() const;

  private:
    friend class HeadlessWindow;
    size_t pending_tasks() const;
    class Notifications;
    class Opener;
    class Tray;
    class Item;
    class Desktop;

    const Sink m_sink; // called under no lock of the backend's: it may call the backend again
    const std::thread::id m_main_thread; // the thread that made the backend runs its loop
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::atomic<bool> m_quit{false};
    int m_exit_code = 0;
    std::function<void(HeadlessBackend&)> m_driver;
    std::vector<Monitor> m_monitors{{{0, 0}, {1920, 1080}}};
    std::atomic<bool> m_fail_open{false}, m_fail_post{false};
    std::atomic<bool> m_placeable{true};
    std::atomic<bool> m_hold_page_loads{false};
    std::atomic<bool> m_tray_host{true};
    std::vector<std::string> m_failing_items;
    std::optional<std::filesystem::path> m_bundle;
    std::string m_entry_executable; // the configuration's, in the bundle's bin/

    std::unique_ptr<Notifications> m_notifications;
    std::unique_ptr<Opener> m_opener;
    std::unique_ptr<Tray> m_tray;
    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<PlatformService> m_platform;
    std::vector<std::pair<std::string, Json>> m_events;
    std::vector<std::string> m_activation_tokens; // under m_lock
};

} // namespace varnok::shell::headless
