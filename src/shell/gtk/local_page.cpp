/*
 * Turns a LocalPage into its address and back, and answers requests for those addresses with HTML
 * built by the page policy. The lookups share one table, so an address handed out by
 * local_page_uri is one the handler recognises by its path. A load goes through only when the
 * window's permit is set, which show_local_page does just before it starts the load; other
 * requests end in a permission error.
 */
#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/web_window.h"

namespace varnok::shell::gtk {

namespace {

void refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

constexpr std::pair<LocalPage, const char*> kLocalPagePaths[] = {
    {LocalPage::Offline, "/offline"},
    {LocalPage::Stopped, "/stopped"},
};

std::optional<LocalPage> local_page_of_path(const char* path) {
    for (auto [page, page_path] : kLocalPagePaths)
        if (g_strcmp0(path, page_path) == 0)
            return page;
    return std::nullopt;
}

} // namespace

std::string local_page_uri(LocalPage page) {
    for (auto [known, path] : kLocalPagePaths)
        if (known == page)
            return std::string(kLocalScheme) + "://local" + path;
    return {};
}

std::optional<LocalPage> local_page_of_uri(const std::string& uri) {
    for (const auto& entry : kLocalPagePaths)
        if (uri == local_page_uri(entry.first))
            return entry.first;
    return std::nullopt;
}

void handle_local_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WebWindow* window = view ? window_of_view(view) : nullptr;
    const auto page = local_page_of_path(webkit_uri_scheme_request_get_path(request));
    // Served only for a load the shell started itself, never to a request a page made.
    auto core = backend->core();
    // The order of the tests matters: the permit is asked for after the window and the path have
    // passed, so a request for an unknown path does not use it up.
    if (!core || window == nullptr || !page || !window->take_local_load_permit() ||
        !backend->page_policy().html) {
        refuse(request);
        return;
    }
    const ShellConfig& config = core->config();
    const std::string html = backend->page_policy().html(*page, window->url());
    // The stream gets its own copy, because `html` dies with this function while WebKit may still
    // be reading.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(html.data(), html.size()), gssize(html.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(html.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config.csp.c_str());
    // The response takes over `headers`, so they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace varnok::shell::gtk
