#include "shell/gtk/application.h"
#include "shell/gtk/dbus_services.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/make_backend.h"
#include "shell/gtk/web_window.h"
#include "shell/launch_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <linux/close_range.h>
#include <malloc.h>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace varnok::shell::gtk {

namespace {

std::string random_token() {
    std::random_device device;
    std::string token;
    char part[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(part, sizeof part, "%08x", unsigned(device()));
        token += part;
    }
    return token;
}

constexpr const char* kEntryName = "varnok-desktop";

// Taken at start: after an update has swapped the bundle folder, /proc/self/exe names the old
// copy, while this path names the installed one.
std::string installed_executable() {
    std::error_code error;
    auto path = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

gboolean run_job(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (const std::exception& error) {
        g_warning("a main-thread job failed: %s", error.what());
    } catch (...) {
        g_warning("a main-thread job failed");
    }
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

gboolean on_loop_ready(gpointer data) {
    static_cast<GtkBackend*>(data)->core().loop_ready();
    return G_SOURCE_REMOVE;
}

} // namespace

GtkBackend::GtkBackend(std::vector<std::string> argv, std::string executable, bool display_ok,
                       PagePolicy page_policy, std::vector<std::string> launch_addresses)
    : m_restart_args(
          restart_arguments({argv.begin() + std::min<size_t>(argv.size(), 1), argv.end()}, launch_addresses)),
      m_executable(std::move(executable)), m_display_ok(display_ok),
      m_main_thread(std::this_thread::get_id()), m_bridge_token(random_token()),
      m_page_policy(std::move(page_policy)), m_launch_addresses(std::move(launch_addresses)) {}

GtkBackend::~GtkBackend() = default;

void GtkBackend::attach(Core& core) {
    Backend::attach(core);
    m_opener = make_gio_opener();
    m_notifications =
        make_dbus_notifications(core, [this](const std::string& token) { set_activation_token(token); });
    m_tray = make_sni_tray(core);
    m_desktop = make_gtk_desktop(*this);
}

void GtkBackend::set_activation_token(std::string token) {
    std::lock_guard lock(m_activation_lock);
    m_activation_token = std::move(token);
}

std::optional<std::string> GtkBackend::take_activation_token() {
    std::lock_guard lock(m_activation_lock);
    return std::exchange(m_activation_token, std::nullopt);
}

void GtkBackend::dispatch(std::function<void()> job) {
    // Always queued, also on the main thread, so a job never runs inside its caller.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
}

bool GtkBackend::is_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

WebKitWebContext* GtkBackend::web_context() {
    if (m_web_context == nullptr) {
        WebKitWebsiteDataManager* data = make_website_data_manager(core().config().identifier);
        m_web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        const std::string scheme(kLocalScheme);
        webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), handle_local_scheme_request,
                                               this, nullptr);
        // Local: pages of other origins can neither load nor navigate to it.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
        webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        connect_downloads(*this, m_web_context);
    }
    return m_web_context;
}

void GtkBackend::release_memory() {
    // glibc keeps freed heap for reuse; what start-up or the shown window freed goes back now.
    malloc_trim(0);
}

Result<std::shared_ptr<WindowHooks>> GtkBackend::create_window(const WindowConfig& window,
                                                               const std::string& url) {
    using R = Result<std::shared_ptr<WindowHooks>>;
    if (!m_display_ok)
        return R::failure("cannot open the display");
    auto created = std::make_shared<WebWindow>(*this, window, url);
    if (auto built = created->build(); !built)
        return R::failure(built.error());
    // Deferred on purpose: the services see the window before it is shown.
    dispatch([weak = std::weak_ptr<WebWindow>(created)] {
        if (auto live = weak.lock())
            live->show_if_pending();
    });
    return std::shared_ptr<WindowHooks>(created);
}

void GtkBackend::page_loaded() {
    if (m_application)
        m_application->page_loaded();
}

void GtkBackend::window_destroyed(const std::string& label) {
    // The registry holds the window; it must outlive the signal handler that reports its end.
    auto keep = m_core->find_window(label);
    if (!keep)
        return;
    m_core->window_destroyed(label);
}

int GtkBackend::run_loop() {
    if (!m_display_ok) {
        const char* display = std::getenv("DISPLAY");
        fatal(display && *display ? std::string("cannot open the display ") + display
                                  : std::string("cannot open a display: DISPLAY is not set"));
    }
    if (m_loop_state.load() == LoopState::Ended)
        return m_exit_code; // the exit came before the loop
    m_loop_state = LoopState::Running;
    // Taken once the services have started: a process that hands its launch over never owns the name.
    m_application = std::make_unique<ApplicationService>(*this, std::move(m_launch_addresses));
    m_application->start();
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr);
    gtk_main();
    m_loop_state = LoopState::Ended;
    for (auto& window : m_core->windows())
        if (auto* web_window = dynamic_cast<WebWindow*>(&window->hooks()))
            web_window->destroy_quietly();
    return m_exit_code;
}

void GtkBackend::quit_loop(int code) {
    m_exit_code = code;
    if (m_loop_state.load() == LoopState::Running)
        gtk_main_quit();
    else
        m_loop_state = LoopState::Ended;
}

NotificationService& GtkBackend::notifications() {
    return *m_notifications;
}
TrayService& GtkBackend::tray() {
    return *m_tray;
}
OpenerService& GtkBackend::opener() {
    return *m_opener;
}
DesktopService& GtkBackend::desktop() {
    return *m_desktop;
}

void GtkBackend::fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // Without running static destructors: GTK and WebKit are mid-flight.
    _exit(1);
}

Result<std::filesystem::path> GtkBackend::executable_path() const {
    if (m_executable.empty())
        return Result<std::filesystem::path>::failure("could not resolve the running executable");
    return std::filesystem::path(m_executable);
}

void GtkBackend::restart_process() {
    if (m_executable.empty()) {
        std::fprintf(stderr, "cannot start the program again: its path is unknown\n");
        return;
    }
    // The entry executable beside this one takes the single-instance socket again, then starts us.
    std::string target = (std::filesystem::path(m_executable).parent_path() / kEntryName).string();
    if (access(target.c_str(), X_OK) != 0)
        target = m_executable;
    std::vector<char*> args;
    args.push_back(target.data());
    // The addresses this run was opened with are delivered; the next run must not open them again.
    for (auto& arg : m_restart_args)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::fflush(nullptr);
    // No descriptor of this run (display, bus, sockets of the web processes) leaks into the next.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(target.c_str(), args.data());
    std::fprintf(stderr, "cannot start %s again: %s\n", target.c_str(), std::strerror(errno));
}

std::shared_ptr<Backend> make_backend(int argc, char** argv, std::string identifier, PagePolicy page_policy) {
    std::vector<std::string> args(argv, argv + argc);
    // The window's class (X11) and app id (Wayland) are the identifier, as is the desktop entry's
    // name, so that docks and task bars put the window with its entry and icon.
    g_set_prgname(identifier.c_str());
    const bool display_ok = gtk_init_check(&argc, &argv);
    // After GTK's start, which sets the class to the capitalised program name.
    gdk_set_program_class(identifier.c_str());
    // What GTK left of the command line; the desktop entry passes the addresses it opens there.
    std::vector<std::string> rest(argv + std::min(argc, 1), argv + argc);
    return std::make_shared<GtkBackend>(std::move(args), installed_executable(), display_ok,
                                        std::move(page_policy), launch_addresses(rest));
}

// ---- Web data ----

namespace {

// The per-user cache folder of the program, by the same XDG rule as its data folder: a relative
// XDG_CACHE_HOME is invalid and ignored.
std::optional<std::filesystem::path> app_cache_dir_for(const std::string& identifier) {
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    if (cache_home && *cache_home == '/')
        return std::filesystem::path(cache_home) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return std::nullopt;
    return std::filesystem::path(home) / ".cache" / identifier;
}

// WebKit's folders go one level down, beside (not among) the program's own files.
constexpr const char* kWebDataFolder = "web";
constexpr const char* kCookieFile = "cookies.sqlite";

bool make_private_dir(const std::filesystem::path& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) == 0)
        return true;
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
}

} // namespace

WebKitWebsiteDataManager* make_website_data_manager(const std::string& identifier) {
    auto data_dir = app_data_dir_for(identifier);
    auto cache_dir = app_cache_dir_for(identifier);
    if (!data_dir || !cache_dir || !make_private_dir(*data_dir / kWebDataFolder) ||
        !make_private_dir(*cache_dir / kWebDataFolder)) {
        // The dashboard still opens; nothing of it outlives the run.
        std::fprintf(stderr, "no folder for the web data; this run keeps it in memory only\n");
        return webkit_website_data_manager_new_ephemeral();
    }
    const auto data = *data_dir / kWebDataFolder;
    const auto cache = *cache_dir / kWebDataFolder;
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // Without this WebKit keeps cookies in memory only, and every login ends with the run.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 (data / kCookieFile).c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

} // namespace varnok::shell::gtk
