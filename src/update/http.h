#pragma once

#include "result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::update {

// The updater component's name and version, sent as User-Agent with every request.
inline constexpr std::string_view kUserAgent = "varnok-updater/1.0.0";

// How long opening a connection (TLS included) may take, and how long a transfer may go without a byte.
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kStallTimeout{30};

struct HttpRequest {
    std::string url;
    std::string accept;
    // Development builds only: an extra CA file trusted besides the system store.
    std::string ca_file;
    // A transfer that receives nothing for this long (headers or body, after connecting) fails, so that a
    // server that stops answering cannot hold the caller for good.
    std::chrono::seconds stall_timeout = kStallTimeout;
    // When set, the transfer fails once this moment has passed, however steadily bytes still arrive.
    struct Deadline {
        std::chrono::steady_clock::time_point at;
        // The whole allowance it ends, as the failure names it.
        std::chrono::steady_clock::duration limit;
    };
    std::optional<Deadline> deadline;
    // When not zero: once `rate_grace` has passed since the request started, a transfer whose average
    // rate since then (bytes received over time elapsed) is below this many bytes a second fails.
    std::uint64_t min_average_rate = 0;
    std::chrono::steady_clock::duration rate_grace{};
};

// What is known of the final response once its headers are in.
struct HttpHead {
    long status = 0;
    // Content-Length as announced, when it is a valid number.
    std::optional<std::uint64_t> content_length;
};

// Called once with the final response's head; returning false stops before any body is read.
using HeadCallback = std::function<bool(const HttpHead&)>;
// Called for every body chunk as it arrives; returning false stops the transfer at once (the caller
// knows why, so the request then ends as one whose head stopped it).
using BodyCallback = std::function<bool(std::string_view)>;

// GET over HTTPS only (redirects too), system trust store, no proxy set by the program, TCP keepalive.
// Connecting and every stall are bounded, and so, as the request asks, the whole transfer (a deadline)
// and its average rate. Fails with the HTTP client's text when the request cannot be made or the
// connection breaks, and with a text of its own when a limit runs out.
Result<HttpHead> http_get(const HttpRequest& request, const HeadCallback& on_head,
                          const BodyCallback& on_body);

// The raw Content-Length rule: visible ASCII (tab allowed), an unsigned 64-bit decimal, optional "+".
std::optional<std::uint64_t> parse_content_length(std::string_view raw);

// "404 Not Found"; a code without a known phrase reads "<unknown status code>".
std::string status_text(long status);

bool is_https_url(std::string_view url);

// Checks that a text parses as an absolute URL; the failure names why.
Status<> check_url(std::string_view url);

} // namespace varnok::update
