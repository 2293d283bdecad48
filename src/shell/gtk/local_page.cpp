#include "shell/gtk/gtk_backend.h"
#include "shell/gtk/web_window.h"

namespace varnok::shell::gtk {

namespace {

// A JSON string that is also safe inside a <script> element.
std::string script_string(const std::string& text) {
    std::string json = Json(text).dump(-1, ' ', true);
    std::string out;
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

void refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

} // namespace

// The content-security policy travels in the response header (a <meta> copy could not carry
// frame-ancestors).
std::string offline_page_html(const std::string& app_url) {
    return R"(<!doctype html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>پیشخوان باز نشد</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; background: #f5f6f8; color: #1f2633;
         font-family: "Vazirmatn", "Noto Sans Arabic", "DejaVu Sans", sans-serif; }
  main { max-width: 30rem; padding: 2rem; text-align: center; }
  h1 { font-size: 1.4rem; margin: 0 0 1rem; }
  p { line-height: 2; color: #4b5567; margin: 0 0 1.5rem; }
  button { font: inherit; padding: .6rem 2rem; border: 0; border-radius: .5rem; background: #2458d6; color: #fff;
           cursor: pointer; }
  button:focus-visible { outline: 3px solid #9bb5f2; outline-offset: 2px; }
</style>
</head>
<body>
<main>
<h1>پیشخوان باز نشد</h1>
<p>اتصال به سرویس برقرار نشد. اتصال اینترنت را بررسی کنید. با برگشتن اتصال، صفحه خودش دوباره باز می)" "\u200c" R"(شود.</p>
<button id="retry" type="button" autofocus>تلاش دوباره</button>
</main>
<script>
(function () {
  var appUrl = )" + script_string(app_url) +
           R"(;
  function retry() { window.location.assign(appUrl); }
  document.getElementById('retry').addEventListener('click', retry);
  window.addEventListener('online', retry);
})();
</script>
</body>
</html>
)";
}

void handle_local_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WebWindow* window = view ? window_of_view(view) : nullptr;
    // Served only for a load the shell started itself, never to a request a page made.
    if (window == nullptr || g_strcmp0(webkit_uri_scheme_request_get_path(request), "/offline") != 0 ||
        !window->take_local_load_permit()) {
        refuse(request);
        return;
    }
    const config::Config& config = backend->core().config();
    const std::string html = offline_page_html(window->url());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(html.data(), html.size()), gssize(html.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(html.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace varnok::shell::gtk
