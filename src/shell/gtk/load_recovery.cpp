// What a window does when its dashboard could not load or its page's process ended: the backend's
// mechanics, with the program's PagePolicy deciding what follows.

#include "shell/gtk/web_window.h"

namespace varnok::shell::gtk {

// ---- A load that failed, and the network's return ----

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                   gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (error == nullptr || (uri != nullptr && is_local_address(uri)))
        return FALSE;
    // Stopped on purpose (the user, the page, a navigation rule, a download): no failure to show.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR ||
        error->domain == WEBKIT_PLUGIN_ERROR)
        return FALSE;
    // Before the commit no answer has come (TLS failures arrive here too once load-failed-with-tls-errors
    // is left unhandled); after it, the server's answer has begun to show.
    const LoadFailure failure =
        event == WEBKIT_LOAD_STARTED ? LoadFailure::NoAnswer : LoadFailure::Interrupted;
    const auto& decide = self->m_backend.page_policy().after_load_failure;
    const auto page = decide ? decide(failure) : std::nullopt;
    if (!page)
        return FALSE;
    self->show_local_page(*page);
    return TRUE;
}

void WebWindow::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!available || !self->m_view)
        return;
    const auto shown = local_page_of_uri(self->m_committed_uri);
    const auto& reload = self->m_backend.page_policy().reload_when_online;
    if (shown && reload && reload(*shown))
        webkit_web_view_load_uri(self->m_view, self->m_url.c_str());
}

void WebWindow::show_local_page(LocalPage page) {
    // Loaded from the loop rather than from inside WebKit's own signal emission.
    m_backend.dispatch([weak = weak_from_this(), uri = local_page_uri(page)] {
        auto self = weak.lock();
        if (!self || !self->m_view)
            return;
        self->m_local_load_permit = true;
        webkit_web_view_load_uri(self->m_view, uri.c_str());
    });
}

// ---- A page whose process ended ----

void WebWindow::connect_page_recovery() {
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> since_previous;
    if (self->m_last_process_end)
        since_previous = now - *self->m_last_process_end;
    self->m_last_process_end = now;
    const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                        : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was ended by the program"
                                                                           : "crashed";
    const auto& decide = self->m_backend.page_policy().after_process_end;
    const auto page = decide ? decide(since_previous) : std::nullopt;
    if (page) {
        g_message("the page of window %s %s again soon after the last time; showing a local page",
                  self->m_config.label.c_str(), cause);
        self->show_local_page(*page);
        return;
    }
    g_message("the page of window %s %s; loading it again", self->m_config.label.c_str(), cause);
    self->m_backend.dispatch([weak = self->weak_from_this()] {
        auto window = weak.lock();
        if (window && window->m_view)
            webkit_web_view_load_uri(window->m_view, window->m_url.c_str());
    });
}

} // namespace varnok::shell::gtk
