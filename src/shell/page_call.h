#pragma once

// Page calls: a command call as the bridge hands it over, the reply that answers it once, and the
// bounds held to whatever a page sends.

#include "shell/json.h"
#include "shell/shell_config.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok::shell {

// The URI scheme of the pages the shell serves itself (the access list's local context).
inline constexpr std::string_view kLocalScheme = "varnok";

// Whether the address is on the local scheme; schemes compare without regard to case.
bool is_local_address(std::string_view address);

// The one-shot reply channel of a page call. Copies share one state: the first answer wins and
// every later one is dropped, so a call is answered exactly once. Any thread.
class Reply {
  public:
    using Sink = std::function<void(bool ok, const Json& value)>;

    Reply() = default;
    explicit Reply(Sink sink) : m_state(std::make_shared<State>()) { m_state->sink = std::move(sink); }

    void resolve(const Json& value) { answer(true, value); }
    void reject(const Json& value) { answer(false, value); }
    bool answered() const { return !m_state || m_state->answered.load(); }

  private:
    struct State {
        std::atomic<bool> answered{false};
        Sink sink;
    };
    void answer(bool ok, const Json& value) {
        if (!m_state || m_state->answered.exchange(true))
            return;
        auto sink = std::move(m_state->sink);
        if (sink)
            sink(ok, value);
    }
    std::shared_ptr<State> m_state;
};

// A command call from a page, as the bridge hands it over.
struct PageCall {
    std::string command;
    Json args = Json::object();
    // Members given twice in the arguments' JSON text, as (JSON pointer of the object, key); the
    // parsed `args` keeps the last of them.
    std::vector<std::pair<std::string, std::string>> duplicate_keys;
    // The arguments' JSON text as the page sent it, when the bridge leaves the decoding to the core:
    // the core decodes it into `args` and `duplicate_keys` only after the access list allowed the call.
    std::optional<std::string> args_text;
    std::optional<std::string> raw; // a raw byte body instead of JSON arguments
    std::string window = "main";    // label of the calling window
    PageContext page;               // the committed top-frame address when the call arrived
    Reply reply;
};

// What a page may send, in page call arguments and in event payloads. A legitimate call carries a few
// hundred bytes two levels deep; the bounds keep the worst a page can send to a few milliseconds of
// work and a few megabytes of memory, and every recursive walk of a value (copy, compare, dump) far
// from the end of a thread's stack.
struct PageArgsLimits {
    size_t max_bytes = 1 << 20; // the text (or, for a built value, about its JSON text)
    size_t max_depth = 128;     // open arrays and objects, one inside the other
    size_t max_values = 10'000; // every value, members and elements included
};

// A page's value beyond a bound; what() says which.
class PageArgsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses JSON text as page arguments arrive, noting members given twice (see PageCall), in time linear
// in the text. Throws nlohmann::json::parse_error on malformed text and PageArgsError beyond a bound.
Json parse_page_args(std::string_view text, std::vector<std::pair<std::string, std::string>>* duplicates,
                     const PageArgsLimits& limits = {});

// Why a built value is beyond the bounds, or nothing. Never recurses, so any depth is safe to check.
std::optional<std::string> page_value_refusal(const Json& value, const PageArgsLimits& limits = {});

} // namespace varnok::shell
