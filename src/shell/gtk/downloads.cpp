// WebKit's side of a download: the program's WebViewPolicy names the file the transfer writes to
// and hears how it ended.

#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/web_window.h"
#include "shell/web_view.h"

#include <cstdio>

namespace varnok::shell::gtk {

namespace {

constexpr const char* kStateKey = "varnok-download";

struct DownloadState {
    GtkBackend* backend = nullptr;
    uint64_t id = 0;
    // Where it came from, taken when it began: the page may move on before its answer arrives.
    std::string window;
    PageContext page;
    bool user_initiated = false;
    bool accepted = false; // the policy made the file; it hears of the end
    bool refused = false;  // the policy refused it and has told the user
    bool failed = false;
};

WebViewPolicy* policy_of(GtkBackend& backend) {
    auto core = backend.core();
    return core ? core->shell().service<WebViewPolicy>() : nullptr;
}

DownloadState* state_of(WebKitDownload* download) {
    return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

DownloadStart origin_of(const DownloadState& state, WebKitDownload* download) {
    DownloadStart start;
    if (const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download)))
        start.source_url = uri;
    start.window = state.window;
    start.page = state.page;
    start.user_initiated = state.user_initiated;
    return start;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    DownloadState* state = state_of(download);
    WebViewPolicy* policy = state ? policy_of(*state->backend) : nullptr;
    if (policy == nullptr)
        return FALSE;
    DownloadStart start = origin_of(*state, download);
    start.suggested_name = suggested ? suggested : "";
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        start.platform_folder = std::filesystem::path(folder);
    Shell app = state->backend->core()->shell();
    if (WebKitURIResponse* response = webkit_download_get_response(download))
        start.status = webkit_uri_response_get_status_code(response);
    auto partial = policy->download_started(app, state->id, start);
    if (!partial) {
        state->refused = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    state->accepted = true;
    gchar* uri = g_filename_to_uri(partial->c_str(), nullptr, nullptr);
    // The policy created the partial file empty and owns it: the transfer writes over it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri ? uri : "");
    g_free(uri);
    return TRUE;
}

// The last part of the address's path, the name a browser shows for a download with no answer.
std::string name_from_uri(const char* uri) {
    std::string name;
    if (GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr) {
        gchar* base = g_path_get_basename(g_uri_get_path(parsed));
        if (base && std::string_view(base) != "/" && std::string_view(base) != ".")
            name = base;
        g_free(base);
        g_uri_unref(parsed);
    }
    return name;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    DownloadState* state = state_of(download);
    if (state == nullptr || state->refused || state->failed)
        return;
    state->failed = true;
    WebViewPolicy* policy = policy_of(*state->backend);
    if (policy == nullptr)
        return;
    Shell app = state->backend->core()->shell();
    const std::string reason = error && error->message ? error->message : "unknown error";
    if (state->accepted) {
        policy->download_failed(app, state->id, reason);
        return;
    }
    DownloadStart start = origin_of(*state, download);
    start.suggested_name = name_from_uri(start.source_url.c_str());
    policy->download_failed_unstarted(app, start, reason);
}

// WebKit reports an answer whose connection closed before the announced length as complete; the
// length is only comparable when the body was sent without a content encoding.
bool cut_short(WebKitDownload* download) {
    WebKitURIResponse* response = webkit_download_get_response(download);
    if (response == nullptr)
        return false;
    const guint64 expected = webkit_uri_response_get_content_length(response);
    if (expected == 0)
        return false;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
        if (encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0)
            return false;
    }
    return webkit_download_get_received_data_length(download) < expected;
}

// Also emitted after a failure.
void on_finished(WebKitDownload* download, gpointer) {
    DownloadState* state = state_of(download);
    if (state == nullptr || !state->accepted || state->failed)
        return;
    WebViewPolicy* policy = policy_of(*state->backend);
    if (policy == nullptr)
        return;
    Shell app = state->backend->core()->shell();
    if (cut_short(download))
        policy->download_failed(app, state->id, "the connection closed before the whole file arrived");
    else
        policy->download_finished(app, state->id);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    static uint64_t next_id = 1;
    auto* state = new DownloadState;
    state->backend = static_cast<GtkBackend*>(data);
    state->id = next_id++;
    if (WebKitWebView* view = webkit_download_get_web_view(download))
        if (WebWindow* window = window_of_view(view)) {
            state->window = window->label();
            state->page = window->committed_page();
            const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
            state->user_initiated = uri != nullptr && window->take_user_gesture(uri);
        }
    g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                           [](gpointer state) { delete static_cast<DownloadState*>(state); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

} // namespace

void connect_downloads(GtkBackend& backend, WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &backend);
}

} // namespace varnok::shell::gtk
