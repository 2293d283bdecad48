/*
 * Decides what stands in for the dashboard after a failed load or an ended page process, and
 * builds that page's HTML. The functions keep no state, so the time since the previous end has to
 * come in as an argument. The page they choose is then the input of the others, which pick its
 * text and whether the network's return or a reload leads back.
 */
#include "page_policy.h"

#include <nlohmann/json.hpp>

namespace varnok {

namespace {

// A JSON string that is also safe inside a <script> element.
std::string script_string(const std::string& text) {
    // The last argument escapes non-ASCII characters, so the literal is plain ASCII whatever the
    // page's encoding. dump throws on text that is not valid UTF-8.
    std::string json = nlohmann::json(text).dump(-1, ' ', true);
    std::string out;
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

struct PageText {
    const char* title;
    const char* body;
};

PageText page_text(shell::LocalPage page) {
    switch (page) {
    case shell::LocalPage::Stopped:
        return {"پیشخوان متوقف شد",
                "پیشخوان در مدت کوتاهی دو بار از کار افتاد. برای باز کردن دوباره، «تلاش دوباره» را بزنید."};
    case shell::LocalPage::Offline:
        break;
    }
    // Offline breaks out of the switch to get here, so every path returns a text.
    return {"پیشخوان باز نشد",
            "اتصال به سرویس برقرار نشد. اتصال اینترنت را بررسی کنید. با برگشتن اتصال، صفحه خودش دوباره باز "
            "می\u200cشود."};
}

constexpr const char* kRetryLabel = "تلاش دوباره";

} // namespace

std::optional<shell::LocalPage> local_page_after_load_failure(shell::LoadFailure failure) {
    if (failure == shell::LoadFailure::NoAnswer)
        return shell::LocalPage::Offline;
    return std::nullopt;
}

std::optional<shell::LocalPage>
local_page_after_process_end(std::optional<std::chrono::steady_clock::duration> since_previous_end) {
    // The bound is exclusive: an end 29 s after the previous one gives the stopped page, one
    // exactly 30 s after does not. A first end has no previous time and yields no page either.
    if (since_previous_end && *since_previous_end < kProcessEndRepeatWindow)
        return shell::LocalPage::Stopped;
    return std::nullopt;
}

bool reload_when_online(shell::LocalPage page) {
    return page == shell::LocalPage::Offline;
}

bool retry_on_reload(shell::LocalPage page) {
    return page == shell::LocalPage::Offline;
}

// The content-security policy travels in the response header (a <meta> copy could not carry
// frame-ancestors).
std::string local_page_html(shell::LocalPage page, const std::string& app_url) {
    // These texts go into the HTML unescaped, so they must stay fixed literals without markup
    // characters; `app_url` appears in the script alone, through script_string.
    const PageText text = page_text(page);
    return std::string(R"(<!doctype html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>)") +
           text.title +
           R"(</title>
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
  /* The desktop's dark preference reaches the page through the toolkit. */
  @media (prefers-color-scheme: dark) {
    body { background: #16191f; color: #e3e7ee; }
    p { color: #a7b0bf; }
    button { background: #3b6de0; }
    button:focus-visible { outline-color: #5b7fcf; }
  }
</style>
</head>
<body>
<main>
<h1>)" + text.title +
           "</h1>\n<p>" + text.body + "</p>\n<button id=\"retry\" type=\"button\" autofocus>" + kRetryLabel +
           R"(</button>
</main>
<script>
(function () {
  var appUrl = )" +
           script_string(app_url) +
           R"(;
  function retry() { window.location.assign(appUrl); }
  document.getElementById('retry').addEventListener('click', retry);
)" + (reload_when_online(page) ? "  window.addEventListener('online', retry);\n" : "") +
           R"(})();
</script>
</body>
</html>
)";
}

shell::PagePolicy page_policy() {
    // The order has to match the members of shell::PagePolicy. The last two functions have the
    // same signature, so the compiler would not notice them swapped.
    return {local_page_after_load_failure, local_page_after_process_end, local_page_html, reload_when_online,
            retry_on_reload};
}

} // namespace varnok
