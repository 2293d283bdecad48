/*
 * Runs one blocking HTTPS GET through libcurl, handing the response head and then the body chunks
 * to the caller's callbacks, and turns the way it ended into a result. http_get keeps a Transfer
 * on its stack; during curl_easy_perform the header, write and progress callbacks record in it
 * what arrived and which limit ran out. Afterwards http_get reads those flags before libcurl's own
 * code, because several different endings share one code. The remaining functions judge a raw
 * length, name a status and check URL syntax without touching the network.
 */
#include "update/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace varnok::update {
namespace {

// libcurl's global setup has to come before its other calls. call_once makes threads that arrive
// together wait until the first one has finished it, so every entry point here that uses libcurl
// can simply call this first.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one http_get call, reached by the libcurl callbacks through their user pointer. Its
// pointers are borrowed from http_get's arguments and locals, so it must not outlive that call.
struct Transfer {
    CURL* curl = nullptr;
    const HeadCallback* on_head = nullptr;
    const BodyCallback* on_body = nullptr;
    // Headers of the latest response only: a redirect's headers must not leak into the final one.
    std::optional<std::string> content_length_raw;
    // Set before on_head runs, so the head is delivered once. After a failure it also tells a
    // broken body from a request that got no body at all.
    bool head_done = false;
    // The caller's callback returned false. http_get treats this as a normal end, not as an error.
    bool stopped = false;
    // Which of the request's own limits ended the transfer.
    bool past_deadline = false;
    bool too_slow = false;
    HttpHead head;
    const HttpRequest* request = nullptr;
    std::chrono::steady_clock::time_point started;

    // Fills in the head and shows it to the caller; false means the caller wants no body. It waits
    // for the first body chunk, or for the end of a transfer without a body, because libcurl
    // passes on the headers of redirects too but not the bodies of those it follows. By then the
    // status and length belong to the final response.
    bool finish_head() {
        head_done = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        // An absent header and one that parse_content_length rejects look the same to the caller:
        // no length.
        head.content_length = content_length_raw ? parse_content_length(*content_length_raw) : std::nullopt;
        if (!(*on_head)(head))
            stopped = true;
        return !stopped;
    }
};

// Returns a view into the same characters, so the result lives no longer than the input. The end
// also loses CR and LF, since libcurl hands over header lines with their line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Folds ASCII capitals in the line but not in the name, so the name must be given in lower case.
bool iequals_prefix(std::string_view line, std::string_view name) {
    if (line.size() < name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char a = line[i], b = name[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// libcurl calls this with one complete header line at a time, not null-terminated. A status line
// starts a new response and clears the stored length; within one response the first Content-Length
// wins. For "Content-Length: 1234\r\n", dropping the 15 characters of the name and colon and
// trimming leaves "1234".
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/"))
        t->content_length_raw.reset();
    else if (iequals_prefix(line, "content-length:") && !t->content_length_raw)
        t->content_length_raw = std::string(trim(line.substr(15)));
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

// Delivers the head ahead of the first chunk, then each chunk in order. Refusing either one ends
// curl_easy_perform with a write error, and the stopped flag is what lets http_get tell that from
// a real failure.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->head_done && !t->finish_head())
        return CURL_WRITEFUNC_ERROR;
    if (!(*t->on_body)(std::string_view(data, size * count))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

// Called as bytes arrive and, while none do, about once a second: the request's deadline and average
// rate are judged here, so that a trickle of bytes that keeps the stall rule quiet still ends.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // Judged before the rate, so a transfer that breaks both limits is reported as past its
    // deadline. The non-zero return only tells libcurl to abort; the flag keeps the reason.
    if (t->request->deadline && now >= t->request->deadline->at) {
        t->past_deadline = true;
        return 1;
    }
    auto elapsed = now - t->started;
    // The grace period delays the check but is not subtracted from the time. With a minimum of
    // 1000 bytes a second and a grace of 10 seconds, 15000 bytes after 20 seconds fail, because
    // 20000 were due.
    if (t->request->min_average_rate > 0 && elapsed >= t->request->rate_grace) {
        double seconds = std::chrono::duration<double>(elapsed).count();
        if (static_cast<double>(received) < static_cast<double>(t->request->min_average_rate) * seconds) {
            t->too_slow = true;
            return 1;
        }
    }
    return 0;
}

// libcurl calls this while preparing the TLS context. The file is added to the context's existing
// store, so the roots already there stay trusted. The store belongs to the context and must not be
// freed here; a file that cannot be loaded fails the connection.
CURLcode add_ca_file(CURL*, void* ssl_ctx, void* user) {
    auto* path = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return X509_STORE_load_file(store, path->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

} // namespace

// The callbacks run on the calling thread before this returns. The HTTP status is not judged: a
// 404 is a successful result with status 404, and so is a transfer the caller stopped, so callers
// must check both themselves.
Result<HttpHead> http_get(const HttpRequest& request, const HeadCallback& on_head,
                          const BodyCallback& on_body) {
    global_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return Result<HttpHead>::failure("error sending request: the HTTP client could not be created");
    std::string accept = "Accept: " + request.accept;
    // libcurl does not copy this list, so it has to stay alive until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
    std::string user_agent(kUserAgent);
    // Starts empty so that the failure text below can tell whether libcurl wrote a detail.
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.curl = curl.get();
    t.on_head = &on_head;
    t.on_body = &on_body;
    t.request = &request;
    // Taken before the name lookup and the connection, so their time counts towards the average
    // rate too.
    t.started = std::chrono::steady_clock::now();

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects have a protocol list of their own; libcurl's default would let one lead to plain
    // HTTP.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name, besides the chain check above.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count()));
    // Less than a byte a second over the whole window: nothing arrived, the server has stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    // A peer that vanished without closing (a dropped network) is noticed even while nothing is due.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    // Probing starts after 30 idle seconds and repeats every 10.
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
    // Progress calls are off by default; without this on_progress would never run and the average
    // rate would go unchecked.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (request.deadline) {
        // Also bounds what the progress calls cannot see, such as a name lookup that hangs.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline->at - t.started);
        // Zero would mean no timeout to libcurl, so a deadline already past, or less than a
        // millisecond away, becomes 1 ms.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    if (!request.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_ca_file);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.ca_file);
    }

    CURLcode code = curl_easy_perform(c);
    // Must come first: a stop by the caller also leaves an error code, which the checks below
    // would report as a failure.
    if (t.stopped)
        return t.head;
    // The deadline can end the transfer through on_progress or through libcurl's own timer. The
    // timer's code is shared with the connect and stall limits, so the clock decides whether the
    // deadline was the cause.
    if (t.past_deadline || (request.deadline && code == CURLE_OPERATION_TIMEDOUT &&
                            std::chrono::steady_clock::now() >= request.deadline->at)) {
        auto limit = std::chrono::duration_cast<std::chrono::seconds>(request.deadline->limit);
        return Result<HttpHead>::failure("سرور به\u200cروزرسانی در " + std::to_string(limit.count()) +
                                         " ثانیه پاسخ کامل نداد: " + request.url);
    }
    if (t.too_slow)
        return Result<HttpHead>::failure("سرور به\u200cروزرسانی کندتر از " +
                                         std::to_string(request.min_average_rate) +
                                         " بایت در ثانیه داده فرستاد: " + request.url);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // The connect time stays zero until a connection is made, which separates a server never
        // reached from one that went quiet.
        curl_off_t connected = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0)
            return Result<HttpHead>::failure("اتصال به سرور به\u200cروزرسانی در " +
                                             std::to_string(kConnectTimeout.count()) +
                                             " ثانیه برقرار نشد: " + request.url);
        return Result<HttpHead>::failure("سرور به\u200cروزرسانی " +
                                         std::to_string(request.stall_timeout.count()) +
                                         " ثانیه هیچ داده\u200cای نفرستاد: " + request.url);
    }
    if (code != CURLE_OK) {
        // The buffer holds the specific cause when libcurl gave one; otherwise the general text
        // for the code is used.
        std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        if (t.head_done)
            return Result<HttpHead>::failure("error reading response body from " + request.url + ": " +
                                             detail);
        return Result<HttpHead>::failure("error sending request for url (" + request.url + "): " + detail);
    }
    // A response without a body, such as a 204, never reaches on_write, so its head is delivered
    // here. The answer is ignored because nothing is left to stop.
    if (!t.head_done)
        t.finish_head();
    return t.head;
}

// Expects text already trimmed, as on_header stores it: a space passes the character check but
// still fails as a number. "+42" gives 42, while "", "+", "-1" and "12 34" give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view raw) {
    for (char c : raw)
        if (!(c == '\t' || (c >= 0x21 && c <= 0x7e) || c == ' '))
            return std::nullopt;
    // from_chars does not accept a plus sign itself. One is removed, so "++5" still fails.
    if (raw.starts_with('+'))
        raw.remove_prefix(1);
    if (raw.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    // Refuses values above 64 bits, such as 18446744073709551616, and digits followed by anything
    // else.
    if (ec != std::errc() || ptr != raw.data() + raw.size())
        return std::nullopt;
    return value;
}

// Uses a fixed table rather than the server's own phrase, which HTTP/2 does not send at all.
std::string status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
    case 100:
        reason = "Continue";
        break;
    case 101:
        reason = "Switching Protocols";
        break;
    case 102:
        reason = "Processing";
        break;
    case 200:
        reason = "OK";
        break;
    case 201:
        reason = "Created";
        break;
    case 202:
        reason = "Accepted";
        break;
    case 203:
        reason = "Non Authoritative Information";
        break;
    case 204:
        reason = "No Content";
        break;
    case 205:
        reason = "Reset Content";
        break;
    case 206:
        reason = "Partial Content";
        break;
    case 207:
        reason = "Multi-Status";
        break;
    case 208:
        reason = "Already Reported";
        break;
    case 226:
        reason = "IM Used";
        break;
    case 300:
        reason = "Multiple Choices";
        break;
    case 301:
        reason = "Moved Permanently";
        break;
    case 302:
        reason = "Found";
        break;
    case 303:
        reason = "See Other";
        break;
    case 304:
        reason = "Not Modified";
        break;
    case 305:
        reason = "Use Proxy";
        break;
    case 307:
        reason = "Temporary Redirect";
        break;
    case 308:
        reason = "Permanent Redirect";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 402:
        reason = "Payment Required";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 406:
        reason = "Not Acceptable";
        break;
    case 407:
        reason = "Proxy Authentication Required";
        break;
    case 408:
        reason = "Request Timeout";
        break;
    case 409:
        reason = "Conflict";
        break;
    case 410:
        reason = "Gone";
        break;
    case 411:
        reason = "Length Required";
        break;
    case 412:
        reason = "Precondition Failed";
        break;
    case 413:
        reason = "Payload Too Large";
        break;
    case 414:
        reason = "URI Too Long";
        break;
    case 415:
        reason = "Unsupported Media Type";
        break;
    case 416:
        reason = "Range Not Satisfiable";
        break;
    case 417:
        reason = "Expectation Failed";
        break;
    case 418:
        reason = "I'm a teapot";
        break;
    case 421:
        reason = "Misdirected Request";
        break;
    case 422:
        reason = "Unprocessable Entity";
        break;
    case 423:
        reason = "Locked";
        break;
    case 424:
        reason = "Failed Dependency";
        break;
    case 426:
        reason = "Upgrade Required";
        break;
    case 428:
        reason = "Precondition Required";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 451:
        reason = "Unavailable For Legal Reasons";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 501:
        reason = "Not Implemented";
        break;
    case 502:
        reason = "Bad Gateway";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    case 504:
        reason = "Gateway Timeout";
        break;
    case 505:
        reason = "HTTP Version Not Supported";
        break;
    case 506:
        reason = "Variant Also Negotiates";
        break;
    case 507:
        reason = "Insufficient Storage";
        break;
    case 508:
        reason = "Loop Detected";
        break;
    case 510:
        reason = "Not Extended";
        break;
    case 511:
        reason = "Network Authentication Required";
        break;
    default:
        break;
    }
    // Codes outside the table keep their number: 299 reads "299 <unknown status code>".
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

// Parses with libcurl's URL parser and sends nothing. Any scheme is accepted, so HTTPS is not
// enforced here; text without a scheme is refused, as no default is asked for.
Status<> check_url(std::string_view url) {
    global_init_once();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    // A string_view need not end in a null character, which libcurl's parser requires.
    std::string text(url);
    CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK)
        return Status<>::failure("invalid URL `" + text + "`: " + curl_url_strerror(code));
    return success();
}

} // namespace varnok::update
