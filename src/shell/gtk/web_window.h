#pragma once

#include "shell/gtk/gtk_backend.h"
#include "shell/web_view.h"

#include <deque>

namespace varnok::shell::gtk {

// A top-level GTK window holding one web view, and its hooks for the core's Window. GTK state is
// touched on the main thread only.
class WebWindow final : public WindowHooks, public std::enable_shared_from_this<WebWindow> {
  public:
    WebWindow(GtkBackend& backend, WindowConfig config, std::string url);
    ~WebWindow() override;

    // Builds the widgets and starts loading the page. Main thread.
    Status<> build();

    const std::string& label() const { return m_config.label; }
    bool is_open() const override { return m_window != nullptr; }
    const std::string& url() const { return m_url; }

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
    void deliver_event_to_listener(const std::string& event, const Json& payload,
                                   std::function<void(bool taken)> taken) override;
    // Shows a created-visible window that no service has shown or hidden yet.
    void show_if_pending();
    // Tears the widgets down without reporting to the core (the loop has ended).
    void destroy_quietly();

    // For the local scheme handler: whether the backend itself asked for a local page, consumed once.
    bool take_local_load_permit();

    // The top frame's committed page, as the access list judges page calls.
    PageContext committed_page() const;
    // Whether a click or key of the user led the view to the address since the top frame's last
    // commit; consumed once, so that one gesture starts one download.
    bool take_user_gesture(const std::string& uri);

  private:
    // `taken`, when given, is owned by the call and answered once the page has run the event.
    void send_event(const std::string& event, const Json& payload, std::function<void(bool)>* taken);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static void on_editor_changed(WebKitEditorState*, gpointer self);
    // Loads the spelling dictionaries once the caret is in an editable field of the shown window.
    void note_editing();
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);

    // ---- Load recovery (load_recovery.cpp) ----
    // A page whose process ended comes back, or a local page says why it did not.
    void connect_page_recovery();
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    // ---- Keys, zoom and the context menu (web_window_keys.cpp) ----
    void connect_view_features();
    void run_view_command(ViewCommand command);
    void open_link_by_rules(const std::string& link);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer self);
    double m_scroll_zoom = 0; // smooth-scroll distance not yet turned into a zoom step
    // Addresses of navigations a user gesture started since the last commit, newest last.
    std::deque<std::string> m_gesture_uris;

    // Disconnects this window's handlers from the web view and the content manager, so that a signal
    // they send after the window ended (WebKit may keep the view a while) reaches nothing of ours.
    void disconnect_view();

    // Brings the window to the front with the desktop's token, if one came.
    void present();
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void set_committed_uri(std::string uri);
    void show_local_page(LocalPage page);
    int scale() const;

    GtkBackend& m_backend;
    WindowConfig m_config;
    std::string m_url;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;     // null once the window has ended
    WebKitWebView* m_view_ref = nullptr; // our own reference, held until the handlers are disconnected
    WebKitUserContentManager* m_content = nullptr;
    WebKitEditorState* m_editor = nullptr; // the view's, while m_view_ref holds the view
    GNetworkMonitor* m_network = nullptr;

    // The page the access list judges calls by: the address of the last committed load, moved on
    // only by same-document navigations while no other load is pending.
    std::string m_committed_uri;
    std::shared_ptr<const PreparedAddress> m_committed_address; // m_committed_uri parsed
    bool m_provisional = false;
    bool m_local_load_permit = false;
    bool m_show_pending = false;
    bool m_trimmed = false; // our process's start-up garbage went back after the first load
    bool m_quiet_teardown = false;
    GdkWindowState m_state = GdkWindowState(0);
    std::optional<PhysicalPosition> m_last_position;
    std::optional<PhysicalSize> m_last_size;
    std::optional<std::chrono::steady_clock::time_point> m_last_process_end;
};

// The window that owns a web view, if it is one of ours. Main thread.
WebWindow* window_of_view(WebKitWebView* view);

// The time of the user's action that an X11 startup id ends with ("…_TIME<decimal>"), if it names
// one (zero is none).
std::optional<uint32_t> startup_id_time(std::string_view id);

} // namespace varnok::shell::gtk
