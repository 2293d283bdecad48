#include "shell/gtk/web_window.h"
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/pending_reply.h"
#include "shell/page_scripts.h"
#include "url/origin.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>

namespace varnok::shell::gtk {

namespace {

// Under Wayland the compositor alone places windows, and a client never learns where.
bool placeable(GtkWidget* window) {
#ifdef GDK_WINDOWING_WAYLAND
    return !GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window));
#else
    (void)window;
    return true;
#endif
}

constexpr const char* kMessageHandler = "varnok";
constexpr const char* kWindowKey = "varnok-web-window";

bool has_local_scheme(const char* uri) {
    return uri != nullptr && is_local_address(uri);
}

// The shell's own pages have no web origin (the scheme is not a web one); a move among them stays
// one of them. Any opaque origin is the same as nothing.
bool same_origin(const std::string& a, const std::string& b) {
    if (is_local_address(a) || is_local_address(b))
        return is_local_address(a) && is_local_address(b);
    return url::Origin::of(a) == url::Origin::of(b);
}

WebKitSettings* make_settings(const ShellConfig& config) {
    WebKitSettings* settings = webkit_settings_new();
    // This machine class renders in software: without a GPU, accelerated compositing only adds a
    // compositor process's worth of memory (about a quarter of the idle footprint) and no speed.
    // Where a render node exists, WebKit's own default stays in force.
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, config.dev_build);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.dev_build);
    // The page opens windows through the opener service, never inside the program.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    return settings;
}

} // namespace

WebWindow::WebWindow(GtkBackend& backend, WindowConfig config, std::string url)
    : m_backend(backend), m_config(std::move(config)), m_url(std::move(url)) {}

WebWindow::~WebWindow() {
    if (m_network)
        g_signal_handlers_disconnect_by_data(m_network, this);
    disconnect_view();
    if (m_content)
        g_object_unref(m_content);
}

void WebWindow::disconnect_view() {
    if (m_view_ref) {
        if (m_editor)
            g_signal_handlers_disconnect_by_data(m_editor, this);
        m_editor = nullptr;
        g_signal_handlers_disconnect_by_data(m_view_ref, this);
        g_object_set_data(G_OBJECT(m_view_ref), kWindowKey, nullptr);
        g_object_unref(m_view_ref);
        m_view_ref = nullptr;
    }
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content, this);
}

Status<> WebWindow::build() {
    auto core = m_backend.core();
    if (!core)
        return Status<>::failure("the shell has ended");
    const ShellConfig& config = core->config();

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_config.title.c_str());
    gtk_window_set_default_size(window, int(m_config.width), int(m_config.height));
    GdkGeometry hints{};
    int mask = 0;
    if (m_config.min_width || m_config.min_height) {
        hints.min_width = int(m_config.min_width.value_or(0));
        hints.min_height = int(m_config.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (m_config.max_width || m_config.max_height) {
        hints.max_width = m_config.max_width ? int(*m_config.max_width) : G_MAXINT16;
        hints.max_height = m_config.max_height ? int(*m_config.max_height) : G_MAXINT16;
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0)
        gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
    gtk_window_set_resizable(window, m_config.resizable);
    gtk_window_set_decorated(window, m_config.decorations);
    gtk_window_set_deletable(window, m_config.closable);
    gtk_window_set_focus_on_map(window, m_config.focus);
    gtk_window_set_keep_above(window, m_config.always_on_top);
    gtk_window_set_keep_below(window, m_config.always_on_bottom);
    if (m_config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (m_config.maximized)
        gtk_window_maximize(window);
    if (m_config.fullscreen)
        gtk_window_fullscreen(window);
    if (config.default_window_icon && !config.default_window_icon->rgba.empty()) {
        const auto& icon = *config.default_window_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                      int(icon.height), int(icon.width * 4));
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    m_content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(m_content, kMessageHandler,
                                                                                nullptr))
        return Status<>::failure("cannot register the page bridge");
    g_signal_connect(m_content, "script-message-with-reply-received::varnok", G_CALLBACK(on_script_message),
                     this);
    if (config.with_global_interface)
        add_bridge_scripts(m_content, core->page_scripts(), m_backend.bridge_token(),
                           bridge_audience(config.access.entries, m_config.label));

    WebKitSettings* settings = make_settings(config);
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_backend.web_context(),
                                          "user-content-manager", m_content, "settings", settings, nullptr));
    g_object_unref(settings);
    // WebKit has looked at EGL in this process; the web process, started by the load below, needs it.
    end_gl_driver_guard();
    m_view_ref = WEBKIT_WEB_VIEW(g_object_ref_sink(m_view));
    g_object_set_data(G_OBJECT(m_view), kWindowKey, this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    connect_page_recovery();
    // The web process reports each move of the caret with what the selection allows; pasting is
    // possible exactly where text can be edited. It comes when a field takes the focus, before the
    // first key, and from any frame.
    m_editor = webkit_web_view_get_editor_state(m_view);
    g_signal_connect(m_editor, "changed", G_CALLBACK(on_editor_changed), this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));

    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    connect_view_features();
    gtk_widget_realize(m_window);

    m_network = g_network_monitor_get_default();
    g_signal_connect(m_network, "network-changed", G_CALLBACK(on_network_changed), this);

    // Shown once the services have had their say at creation (the window state may move it first).
    m_show_pending = m_config.visible;
    webkit_web_view_load_uri(m_view, m_url.c_str());
    return success();
}

WebWindow* window_of_view(WebKitWebView* view) {
    return static_cast<WebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

// ---- Window hooks (main thread; the core's Window checks first that the window is open) ----

int WebWindow::scale() const {
    return m_window ? std::max(1, gtk_widget_get_scale_factor(m_window)) : 1;
}

Status<> WebWindow::show() {
    m_show_pending = false;
    gtk_widget_show(m_window);
    return success();
}

Status<> WebWindow::hide() {
    m_show_pending = false;
    gtk_widget_hide(m_window);
    m_backend.spelling().release();
    m_backend.release_memory();
    return success();
}

Status<> WebWindow::set_focus() {
    // Presenting would also restore a minimized window, which a focus request must not do.
    if (m_state & GDK_WINDOW_STATE_ICONIFIED)
        return success();
    present();
    return success();
}

std::optional<uint32_t> startup_id_time(std::string_view id) {
    const auto at = id.rfind("_TIME");
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = id.substr(at + 5);
    uint32_t time = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || time == 0)
        return std::nullopt;
    return time;
}

void WebWindow::present() {
    // The desktop's token (a second launch's, a notification click's, the tray host's or a D-Bus
    // activation's) lets the compositor bring the window forward; the X11 window carries it as its
    // startup id. A window not shown has no surface to activate.
    guint32 time = gtk_get_current_event_time();
    if (auto token = m_backend.take_activation_token(); token && gtk_widget_get_mapped(m_window)) {
        gtk_window_set_startup_id(GTK_WINDOW(m_window), token->c_str());
        // Under X11 the id's time is that of the user's action that asked for the window: a window
        // manager lets a window come forward only for an action newer than the last one it saw, and
        // this program's own last event is older than the launch or the click. Under Wayland the
        // token itself does that, and a time would take its place.
        if (placeable(m_window))
            if (auto at = startup_id_time(*token))
                time = *at;
    }
    gtk_window_present_with_time(GTK_WINDOW(m_window), time);
}

Status<> WebWindow::minimize() {
    m_show_pending = false;
    // Iconifying an unmapped window only marks it to map iconified: it has to be shown first.
    gtk_widget_show(m_window);
    gtk_window_iconify(GTK_WINDOW(m_window));
    return success();
}

Status<> WebWindow::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(m_window));
    // Deiconifying maps the window again; presenting brings it to the front, as a click in the dock
    // would. Under Wayland no request can take a window out of the dock but an activation.
    present();
    return success();
}

Result<PhysicalSize> WebWindow::inner_size() {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    const int factor = scale();
    return PhysicalSize{uint32_t(std::max(0, width * factor)), uint32_t(std::max(0, height * factor))};
}

Result<PhysicalPosition> WebWindow::outer_position() {
    // GTK reports 0,0 there, which is no position.
    if (!placeable(m_window))
        return Result<PhysicalPosition>::failure("a Wayland window's position is not known");
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    const int factor = scale();
    return PhysicalPosition{x * factor, y * factor};
}

Result<bool> WebWindow::is_maximized() {
    return (m_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}
Result<bool> WebWindow::is_minimized() {
    return (m_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
Result<bool> WebWindow::is_fullscreen() {
    return (m_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
Result<bool> WebWindow::is_decorated() {
    return gtk_window_get_decorated(GTK_WINDOW(m_window)) != FALSE;
}
Result<bool> WebWindow::is_resizable() {
    return gtk_window_get_resizable(GTK_WINDOW(m_window)) != FALSE;
}
Result<bool> WebWindow::is_visible() {
    // A window created visible counts as shown while its first showing is still queued.
    return gtk_widget_get_visible(m_window) || m_show_pending;
}

Status<> WebWindow::set_decorations(bool on) {
    gtk_window_set_decorated(GTK_WINDOW(m_window), on);
    return success();
}

Status<> WebWindow::set_position(PhysicalPosition position) {
    if (!placeable(m_window))
        return Status<>::failure("a Wayland window cannot be placed");
    const int factor = scale();
    gtk_window_move(GTK_WINDOW(m_window), position.x / factor, position.y / factor);
    return success();
}

Status<> WebWindow::set_size(PhysicalSize size) {
    const int factor = scale();
    gtk_window_resize(GTK_WINDOW(m_window), std::max(1, int(size.width) / factor),
                      std::max(1, int(size.height) / factor));
    return success();
}

Status<> WebWindow::maximize() {
    gtk_window_maximize(GTK_WINDOW(m_window));
    return success();
}

Status<> WebWindow::set_fullscreen(bool on) {
    if (on)
        gtk_window_fullscreen(GTK_WINDOW(m_window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(m_window));
    return success();
}

std::vector<Monitor> WebWindow::available_monitors() {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int factor = std::max(1, gdk_monitor_get_scale_factor(monitor));
        monitors.push_back(Monitor{PhysicalPosition{area.x * factor, area.y * factor},
                                   PhysicalSize{uint32_t(std::max(0, area.width * factor)),
                                                uint32_t(std::max(0, area.height * factor))}});
    }
    return monitors;
}

// ---- Page side ----

namespace {

// The page's side answers whether a listener took the event.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(bool)>> taken(static_cast<std::function<void(bool)>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool took = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value)
        g_object_unref(value);
    if (error)
        g_error_free(error);
    (*taken)(took);
}

} // namespace

void WebWindow::deliver_event(const std::string& event, const Json& payload) {
    send_event(event, payload, nullptr);
}

void WebWindow::deliver_event_to_listener(const std::string& event, const Json& payload,
                                          std::function<void(bool taken)> taken) {
    if (!m_view)
        return taken(false);
    send_event(event, payload, new std::function<void(bool)>(std::move(taken)));
}

void WebWindow::send_event(const std::string& event, const Json& payload, std::function<void(bool)>* taken) {
    if (!m_view) {
        delete taken;
        return;
    }
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The message travels as an argument, never as script text.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(text.c_str()));
    static constexpr const char* kBody = "return typeof window.__varnokDesktopDeliver === 'function' && "
                                         "window.__varnokDesktopDeliver(message) === true;";
    webkit_web_view_call_async_javascript_function(m_view, kBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, taken ? on_delivered : nullptr,
                                                   taken);
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) {
    try {
        static_cast<WebWindow*>(self)->handle_message(message, reply);
    } catch (const std::exception& error) {
        g_warning("page call failed: %s", error.what());
    }
    return TRUE;
}

void WebWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The interface posts one text (parse_page_message); anything else did not come from it. The parts
    // are read in place: a byte body may be megabytes.
    const std::unique_ptr<gchar, decltype(&g_free)> text(
        jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr, g_free);
    const auto parsed = text ? parse_page_message(text.get()) : std::nullopt;
    std::string command = parsed ? std::string(parsed->command) : std::string();
    Reply answer =
        make_page_reply(m_backend.weak_from_this(), reply, jsc_value_get_context(message), command);
    if (!parsed) {
        answer.reject("invalid page call");
        return;
    }
    // A frame without the top frame's secret reached the handler on its own: not the page's interface.
    if (parsed->token != m_backend.bridge_token()) {
        answer.reject(m_backend.core()->refusal_text(command));
        return;
    }

    PageCall call;
    call.command = std::move(command);
    call.window = m_config.label;
    call.page.local = has_local_scheme(m_committed_uri.c_str());
    call.page.url = m_committed_uri;
    call.page.parsed = m_committed_address;
    call.reply = answer;
    if (parsed->raw) {
        auto bytes = decode_base64_body(parsed->body);
        if (!bytes) {
            answer.reject("invalid arguments for command " + call.command +
                          ": the byte body is not Base64 text");
            return;
        }
        call.raw = std::move(*bytes);
        call.args = Json();
    } else {
        // The core decodes the text once the access list allowed the call.
        call.args_text = std::string(parsed->body);
    }
    m_backend.core()->handle_page_call(std::move(call));
}

// ---- Loads ----

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        self->m_provisional = true;
        break;
    case WEBKIT_LOAD_COMMITTED: {
        const char* uri = webkit_web_view_get_uri(view);
        self->set_committed_uri(uri ? uri : "");
        self->m_provisional = false;
        // A gesture that led to a page, not a download, permits nothing on the next page.
        self->m_gesture_uris.clear();
        break;
    }
    case WEBKIT_LOAD_FINISHED:
        self->m_provisional = false;
        {
            const char* uri = webkit_web_view_get_uri(view);
            RunEvent loaded;
            loaded.kind = RunEvent::Kind::PageLoaded;
            loaded.label = self->m_config.label;
            loaded.local_page = uri == nullptr || has_local_scheme(uri);
            self->m_backend.core()->window_event(std::move(loaded));
        }
        // Start-up's garbage in our own process goes back once the first page is in.
        if (!self->m_trimmed) {
            self->m_trimmed = true;
            self->m_backend.release_memory();
        }
        break;
    default:
        break;
    }
}

void WebWindow::on_uri_changed(GObject* object, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
    if (self->m_provisional || uri == nullptr || self->m_committed_uri.empty())
        return;
    // Same-document moves (history, fragments) keep the origin; an address of another origin shown
    // before its load commits is not the page that is running.
    if (same_origin(uri, self->m_committed_uri))
        self->set_committed_uri(uri);
}

void WebWindow::set_committed_uri(std::string uri) {
    // Parsed here once for the access list, not on each call the page makes.
    auto core = m_backend.core();
    const auto* prepare = core ? &core->config().access.prepare : nullptr;
    m_committed_address = prepare && *prepare ? (*prepare)(uri) : nullptr;
    m_committed_uri = std::move(uri);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The shell's own pages open only when the shell itself loads them.
        if (has_local_scheme(uri) &&
            (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !self->m_local_load_permit)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A file dropped where the page takes no drop would replace the dashboard with the file.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
            g_ascii_strncasecmp(uri, "file:", 5) == 0) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Remembered for the download this navigation may become (a link with a download attribute,
        // an attachment). Any frame's: the user clicked in it.
        if (uri != nullptr && webkit_navigation_action_is_user_gesture(action)) {
            constexpr size_t kKept = 8;
            if (self->m_gesture_uris.size() == kKept)
                self->m_gesture_uris.pop_front();
            self->m_gesture_uris.emplace_back(uri);
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

PageContext WebWindow::committed_page() const {
    return PageContext{has_local_scheme(m_committed_uri.c_str()), m_committed_uri, m_committed_address};
}

bool WebWindow::take_user_gesture(const std::string& uri) {
    auto found = std::find(m_gesture_uris.begin(), m_gesture_uris.end(), uri);
    if (found == m_gesture_uris.end())
        return false;
    m_gesture_uris.erase(found);
    return true;
}

bool WebWindow::take_local_load_permit() {
    const bool permit = m_local_load_permit;
    m_local_load_permit = false;
    return permit;
}

// ---- Window events ----

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto keep = self->shared_from_this();
    if (self->m_backend.core()->close_requested(self->m_config.label))
        return TRUE;
    if (self->m_window)
        gtk_widget_destroy(self->m_window);
    return TRUE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto keep = self->shared_from_this();
    self->disconnect_view();
    self->m_window = nullptr;
    self->m_view = nullptr;
    self->m_show_pending = false;
    if (self->m_network) {
        g_signal_handlers_disconnect_by_data(self->m_network, self);
        self->m_network = nullptr;
    }
    if (!self->m_quiet_teardown)
        self->m_backend.window_destroyed(self->m_config.label);
}

gboolean WebWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    const int factor = self->scale();
    PhysicalPosition position{x * factor, y * factor};
    PhysicalSize size{uint32_t(std::max(0, width * factor)), uint32_t(std::max(0, height * factor))};
    if (placeable(widget) && self->m_last_position != position) {
        self->m_last_position = position;
        RunEvent event;
        event.kind = RunEvent::Kind::WindowMoved;
        event.label = self->m_config.label;
        event.position = position;
        self->m_backend.core()->window_event(std::move(event));
    }
    if (self->m_last_size != size) {
        self->m_last_size = size;
        RunEvent event;
        event.kind = RunEvent::Kind::WindowResized;
        event.label = self->m_config.label;
        event.size = size;
        self->m_backend.core()->window_event(std::move(event));
    }
    return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WebWindow*>(data)->m_state = event->new_window_state;
    return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Shown again with the caret still in a field: the user is about to type there.
    self->note_editing();
    RunEvent event;
    event.kind = RunEvent::Kind::WindowFocused;
    event.label = self->m_config.label;
    self->m_backend.core()->window_event(std::move(event));
    return FALSE;
}

void WebWindow::on_editor_changed(WebKitEditorState*, gpointer data) {
    static_cast<WebWindow*>(data)->note_editing();
}

void WebWindow::note_editing() {
    // A window about to be shown counts: a page that puts the caret in a field as it loads gets the
    // dictionaries before the window comes up, not while the user starts typing.
    const bool shown = m_window && (gtk_widget_get_visible(m_window) || m_show_pending);
    if (m_editor && shown && webkit_editor_state_is_paste_available(m_editor))
        m_backend.spelling().editing();
}

void WebWindow::show_if_pending() {
    if (!m_window || !m_show_pending)
        return;
    m_show_pending = false;
    if (m_config.focus)
        gtk_window_present(GTK_WINDOW(m_window));
    else
        gtk_widget_show(m_window);
}

void WebWindow::destroy_quietly() {
    m_quiet_teardown = true;
    if (m_window)
        gtk_widget_destroy(m_window);
}

} // namespace varnok::shell::gtk
