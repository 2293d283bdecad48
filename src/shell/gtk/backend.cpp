#include "shell/gtk/application.h"
#include "shell/gtk/dbus_services.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/make_backend.h"
#include "shell/gtk/nvidia_guard.h"
#include "shell/gtk/web_window.h"
#include "shell/launch_args.h"
#include "support/platform_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/close_range.h>
#include <malloc.h>
#include <random>
#include <sys/stat.h>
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

// Taken at start: after an update has swapped the bundle folder, the running executable is the old
// copy, while this path names the installed one.
std::string installed_executable() {
    auto path = support::running_executable();
    return path ? path->string() : std::string();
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

// The window's top frame may reach any site: its web process runs under bubblewrap with seccomp,
// without the user's files, bus or other processes. Only before the first web process exists.
void enable_sandbox(WebKitWebContext* context) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // WebKit's own switch for machines without namespaces (some containers) overrides ours.
    const char* disabled = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    if (disabled != nullptr && *disabled != '\0' && std::strcmp(disabled, "0") != 0)
        std::fprintf(stderr, "web pages run without their sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS "
                             "is set\n");
}

class LinuxPlatform final : public PlatformService {
  public:
    std::filesystem::path home_folder() const override { return support::home_folder(); }
    std::vector<std::string> command_line() const override { return support::own_command_line(); }
};

} // namespace

std::unique_ptr<PlatformService> make_linux_platform() {
    return std::make_unique<LinuxPlatform>();
}

GtkBackend::GtkBackend(std::vector<std::string> argv, std::string executable, bool display_ok,
                       PagePolicy page_policy, std::vector<std::string> launch_addresses)
    : m_restart_args(
          restart_arguments({argv.begin() + std::min<size_t>(argv.size(), 1), argv.end()}, launch_addresses)),
      m_executable(std::move(executable)), m_display_ok(display_ok),
      m_main_thread(std::this_thread::get_id()), m_bridge_token(random_token()),
      m_page_policy(std::move(page_policy)), m_platform(make_linux_platform()),
      m_launch_addresses(std::move(launch_addresses)) {}

GtkBackend::~GtkBackend() = default;

void GtkBackend::attach(std::weak_ptr<Core> core) {
    Backend::attach(core);
    if (auto live = core.lock())
        m_entry_executable = live->config().entry_executable;
    m_opener = make_gio_opener();
    m_notifications =
        make_dbus_notifications(core, [this](const std::string& token) { set_activation_token(token); });
    m_tray = make_sni_tray(core, [this](const std::string& token) { set_activation_token(token); });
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
        WebKitWebsiteDataManager* data = make_website_data_manager(core()->config().identifier);
        m_web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        enable_sandbox(m_web_context);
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

void GtkBackend::window_destroyed(const std::string& label) {
    // The registry holds the window; it must outlive the signal handler that reports its end.
    auto core = this->core();
    auto keep = core ? core->find_window(label) : nullptr;
    if (!keep)
        return;
    core->window_destroyed(label);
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
    // Holds the shell weakly, as every queued job does, never the backend itself.
    g_idle_add_full(G_PRIORITY_HIGH, run_job, new std::function<void()>([weak = m_core] {
                        if (auto core = weak.lock())
                            core->loop_ready();
                    }),
                    free_job);
    gtk_main();
    m_loop_state = LoopState::Ended;
    if (auto core = this->core())
        for (auto& window : core->windows())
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
PlatformService& GtkBackend::platform() {
    return *m_platform;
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
    std::string target =
        m_entry_executable.empty()
            ? m_executable
            : (std::filesystem::path(m_executable).parent_path() / m_entry_executable).string();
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

namespace {

constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* kGdkGlVariable = "GDK_GL";
bool g_gl_driver_guarded = false; // main thread

} // namespace

bool has_render_node() {
    return g_file_test("/dev/dri/renderD128", G_FILE_TEST_EXISTS);
}

void guard_gl_driver() {
    if (has_render_node())
        return;
    // GTK's own probe, for the GL visuals of X11 windows; the program has no GL area to show.
    setenv(kGdkGlVariable, "disable", 0);
    if (std::getenv(kEglVendorsVariable) == nullptr)
        g_gl_driver_guarded = setenv(kEglVendorsVariable, "/dev/null", 0) == 0;
}

void end_gl_driver_guard() {
    if (!g_gl_driver_guarded)
        return;
    g_gl_driver_guarded = false;
    // Other threads run by now; glibc removes a variable in place, freeing nothing they might read.
    unsetenv(kEglVendorsVariable);
}

std::shared_ptr<Backend> make_backend(int argc, char** argv, std::string identifier, PagePolicy page_policy) {
    std::vector<std::string> args(argv, argv + argc);
    // Before GTK starts: WebKit reads its renderer choice once, at start.
    apply_nvidia_guard();
    guard_gl_driver();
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

// The per-user cache folder of the program, by the same rule as its data folder.
std::optional<std::filesystem::path> app_cache_dir_for(const std::string& identifier) {
    auto base = support::user_folder(support::UserFolder::Cache);
    if (!base)
        return std::nullopt;
    return *base / identifier;
}

// WebKit's folders go one level down, beside (not among) the program's own files.
constexpr const char* kWebDataFolder = "web";
constexpr const char* kCookieFile = "cookies.sqlite";

// Makes the folder ours alone: created 0700 when missing; an existing one is opened without
// following a link, must belong to us and is set to 0700. Otherwise why not.
std::optional<std::string> claim_private_dir(const std::filesystem::path& dir) {
    if (g_mkdir_with_parents(dir.parent_path().c_str(), 0700) != 0)
        return std::string("cannot create ") + dir.parent_path().string() + ": " + std::strerror(errno);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string("cannot create ") + dir.string() + ": " + std::strerror(errno);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            return dir.string() + " is a link or no folder";
        return "cannot open " + dir.string() + ": " + std::strerror(error);
    }
    struct stat info {};
    std::optional<std::string> refusal;
    if (fstat(fd, &info) != 0)
        refusal = "cannot read " + dir.string() + ": " + std::strerror(errno);
    else if (info.st_uid != geteuid())
        refusal = dir.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    else if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        refusal = "cannot make " + dir.string() + " private: " + std::strerror(errno);
    close(fd);
    return refusal;
}

} // namespace

WebKitWebsiteDataManager* make_website_data_manager(const std::string& identifier) {
    auto data_dir = app_data_dir_for(identifier);
    auto cache_dir = app_cache_dir_for(identifier);
    std::optional<std::string> refusal;
    if (!data_dir || !cache_dir)
        refusal = "the home folder is not known";
    else if (!(refusal = claim_private_dir(*data_dir / kWebDataFolder)))
        refusal = claim_private_dir(*cache_dir / kWebDataFolder);
    if (refusal) {
        // Cookies and the cache are never written where another user could read or place them. The
        // dashboard still opens; nothing of it outlives the run.
        std::fprintf(stderr, "web data kept in memory for this run: %s\n", refusal->c_str());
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
