#pragma once

// Internals of the GTK backend, shared by its translation units.

#include "shell/core.h"
#include "shell/gtk/dbus_services.h"
#include "shell/page_policy.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnok::shell::gtk {

class WebWindow;
class ApplicationService;
class GtkBackend;

// WebKit checks spelling in this process, and its dictionaries take tens of megabytes (a word list
// without affixes is held whole in memory): they are loaded when the user starts editing text in a
// shown window and let go when a window hides. Main thread.
class Spelling {
  public:
    explicit Spelling(GtkBackend& backend) : m_backend(backend) {}
    // The languages to check in, where their dictionaries are installed; none turns checking off.
    void want(std::vector<std::string> languages);
    // The caret is in an editable field of a shown window.
    void editing();
    void release();

  private:
    void apply();

    GtkBackend& m_backend;
    std::vector<std::string> m_languages;
    bool m_loaded = false;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
  public:
    // `argv`: the command line as the program got it; `launch_addresses`: the addresses in what the
    // toolkit left of it.
    GtkBackend(std::vector<std::string> argv, std::string executable, bool display_ok, PagePolicy page_policy,
               std::vector<std::string> launch_addresses = {});
    ~GtkBackend() override;

    void attach(std::weak_ptr<Core> core) override;
    void dispatch(std::function<void()> job) override;
    bool is_main_thread() const override;
    Result<std::shared_ptr<WindowHooks>> create_window(const WindowConfig& window,
                                                       const std::string& url) override;
    int run_loop() override;
    void quit_loop(int code) override;
    NotificationService& notifications() override;
    // The same, with what the desktop's bus hands back to it.
    DesktopNotifications& notifications_on_bus() { return *m_notifications; }
    TrayService& tray() override;
    OpenerService& opener() override;
    DesktopService& desktop() override;
    PlatformService& platform() override;
    [[noreturn]] void fatal(const std::string& message) override;
    void restart_process() override;
    Result<std::filesystem::path> executable_path() const override;

    // True while the GTK loop runs; requests from other threads are refused once it has ended.
    bool loop_running() const { return m_loop_state.load() == LoopState::Running; }
    bool loop_ended() const { return m_loop_state.load() == LoopState::Ended; }

    WebKitWebContext* web_context();
    // Returns this process's freed heap to the system (after start-up, when a window hides).
    void release_memory();
    Spelling& spelling() { return m_spelling; }
    // The desktop's token for bringing a window forward (an X11 startup id or a Wayland activation
    // token, from a notification click or a D-Bus activation); the next window that takes the focus
    // uses it. Set from any thread, taken on the main thread.
    void set_activation_token(std::string token) override;
    std::optional<std::string> take_activation_token();
    const PagePolicy& page_policy() const { return m_page_policy; }
    // Wraps the page scripts so that only the top frame's script knows the secret that makes its
    // messages count; a subframe reaching the handler directly is refused.
    const std::string& bridge_token() const { return m_bridge_token; }

    // Called by a window when GTK has destroyed it.
    void window_destroyed(const std::string& label);

  private:
    enum class LoopState { Before, Running, Ended };

    std::vector<std::string> m_restart_args; // without the program and the delivered addresses
    std::string m_executable;
    std::string m_entry_executable; // the configuration's, beside m_executable
    bool m_display_ok;
    std::thread::id m_main_thread;
    std::atomic<LoopState> m_loop_state{LoopState::Before};
    int m_exit_code = 0;
    std::string m_bridge_token;
    PagePolicy m_page_policy;
    WebKitWebContext* m_web_context = nullptr;
    std::unique_ptr<DesktopNotifications> m_notifications;
    std::unique_ptr<TrayService> m_tray;
    std::unique_ptr<OpenerService> m_opener;
    std::unique_ptr<DesktopService> m_desktop;
    Spelling m_spelling{*this};
    std::unique_ptr<PlatformService> m_platform;
    std::vector<std::string> m_launch_addresses;
    std::unique_ptr<ApplicationService> m_application;
    std::mutex m_activation_lock;
    std::optional<std::string> m_activation_token;
};

// Whether the machine has a GPU render node; without one WebKit renders in software.
bool has_render_node();

// Without a render node the window's process never draws with GL: the page is drawn in the web
// process and comes over in shared memory. Yet GTK probes GLX for its X11 visuals at start, and WebKit
// initialises EGL there when it makes the first web view, and Mesa's software driver brings LLVM
// with it: some 20 MiB of that process. So `guard_gl_driver` (before any thread starts) turns GTK's GL
// off, and gives the GL dispatch library an empty EGL vendor list until the first web view is made;
// `end_gl_driver_guard` takes that list away again before the web process starts, which draws with
// EGL. Values the user set stand.
void guard_gl_driver();
void end_gl_driver_guard();

std::unique_ptr<OpenerService> make_gio_opener();
// The system's answers on Linux.
std::unique_ptr<PlatformService> make_linux_platform();
// The settings portal, the toolkit's dark preference, the user's languages and spell checking.
std::unique_ptr<DesktopService> make_gtk_desktop(GtkBackend& backend);

// The address on the local scheme at which the shell serves the page.
std::string local_page_uri(LocalPage page);
// The local page at that address, if it is one.
std::optional<LocalPage> local_page_of_uri(const std::string& uri);

// Web data (cookies, local storage, IndexedDB) under the program's data folder and the HTTP cache
// under its cache folder; cookies are kept on disk. Each folder must be a folder of our own (not a
// link), and is made 0700; otherwise the web data stays in memory for the run.
WebKitWebsiteDataManager* make_website_data_manager(const std::string& identifier);

// Hands the context's downloads to the program's WebViewPolicy; once, when the context is made.
void connect_downloads(GtkBackend& backend, WebKitWebContext* context);

// Serves the shell's own pages; registered once on the web context.
void handle_local_scheme_request(WebKitURISchemeRequest* request, gpointer backend);

} // namespace varnok::shell::gtk
