/*
 * Remembers the geometry and states of windows by label and carries them between runs in a JSON
 * file in the app's data folder. The cache is filled at start; a new window either gets its saved
 * record applied or has a first one made from it, and move and resize events then keep the
 * geometry current. Close requests and exit query the windows again, and exit writes the file. The
 * flags choose which properties are applied and updated. The cache is shared between threads and
 * is only touched under its lock.
 */
#include "services/window_state.h"
#include "support/read_small_file.h"
#include "support/replace_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace varnok::windowstate {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Integers only: a fraction or a value out of range rejects the record.
template <class Int> bool read_integer(const Json& record, const char* key, Int& out) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer())
        return false;
    // The parser stores non-negative integers as unsigned, so both branches are needed. With a
    // 32-bit unsigned target, 4294967296 is rejected here, not cut down to 0.
    if (it->is_number_unsigned()) {
        auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return false;
        out = static_cast<Int>(value);
        return true;
    }
    // Negative numbers from a file arrive here. An unsigned target has a minimum of 0, so -1 is
    // rejected and does not wrap to a huge value.
    auto value = it->get<int64_t>();
    if (value < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        value > static_cast<int64_t>(std::numeric_limits<Int>::max()))
        return false;
    out = static_cast<Int>(value);
    return true;
}

bool read_bool(const Json& record, const char* key, bool& out) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_boolean())
        return false;
    out = it->get<bool>();
    return true;
}

// Every key must be present with the right type; the chain stops at the first that is not, and the
// partly filled record is thrown away. Unknown extra keys are ignored.
std::optional<WindowRecord> read_record(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    WindowRecord r;
    bool ok = read_integer(json, "width", r.width) && read_integer(json, "height", r.height) &&
              read_integer(json, "x", r.x) && read_integer(json, "y", r.y) &&
              read_integer(json, "prev_x", r.prev_x) && read_integer(json, "prev_y", r.prev_y) &&
              read_bool(json, "maximized", r.maximized) && read_bool(json, "visible", r.visible) &&
              read_bool(json, "decorated", r.decorated) && read_bool(json, "fullscreen", r.fullscreen);
    if (!ok)
        return std::nullopt;
    return r;
}

// The keys must stay the same as those in read_record: one that is missing or renamed makes the
// next load reject the record.
OrderedJson write_record(const WindowRecord& r) {
    OrderedJson json = OrderedJson::object();
    json["width"] = r.width;
    json["height"] = r.height;
    json["x"] = r.x;
    json["y"] = r.y;
    json["prev_x"] = r.prev_x;
    json["prev_y"] = r.prev_y;
    json["maximized"] = r.maximized;
    json["visible"] = r.visible;
    json["decorated"] = r.decorated;
    json["fullscreen"] = r.fullscreen;
    return json;
}

// A state the window reports, or nothing when it cannot tell.
std::optional<bool> known(const Result<bool>& state) {
    return state.ok() ? std::optional<bool>(state.value()) : std::nullopt;
}

// The end is excluded: with start 1920 and length 1920, 1920 is on the range and 3840 is not. The
// sum is made in 64 bits, so it cannot overflow.
bool on_range(int64_t value, int64_t start, uint32_t length) {
    return value >= start && value < start + length;
}

} // namespace

std::optional<StateCache> parse_state(std::string_view text) {
    // Malformed text gives a discarded value instead of an exception; that is not an object
    // either, so the check below covers both.
    Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return std::nullopt;
    StateCache cache;
    for (auto& [label, value] : json.items()) {
        auto record = read_record(value);
        // One bad record rejects the whole text, not just that window's entry.
        if (!record)
            return std::nullopt;
        cache[label] = *record;
    }
    return cache;
}

std::string serialize_state(const StateCache& cache) {
    OrderedJson json = OrderedJson::object();
    for (const auto& [label, record] : cache)
        json[label] = write_record(record);
    return json.dump(2);
}

// An unreadable file and a damaged one both give an empty cache, so the caller cannot tell them
// from a first run.
StateCache load_state_file(const std::filesystem::path& path) {
    auto text = read_small_file(path, kMaxStateFileSize);
    if (!text)
        return {};
    return parse_state(*text).value_or(StateCache{});
}

Status<> save_state_file(const std::filesystem::path& path, const StateCache& cache) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return Status<>::failure("could not create " + path.parent_path().string() + ": " + error.message());

    if (auto written = replace_file(path, serialize_state(cache)); !written)
        return Status<>::failure("could not replace " + path.string() + ": " + written.error());
    return success();
}

// Tests the four corners, not the overlap. A window at (-100, 50) of 800x600 has its right edge at
// 700, so on a 1920x1080 monitor at (0, 0) the corner (700, 50) counts. The 64-bit sums keep
// position plus size from overflowing.
bool has_corner_on(const WindowRecord& r, const shell::Monitor& monitor) {
    const int64_t left = r.x, top = r.y;
    const int64_t right = left + r.width, bottom = top + r.height;
    for (int64_t cx : {left, right})
        for (int64_t cy : {top, bottom})
            if (on_range(cx, monitor.position.x, monitor.size.width) &&
                on_range(cy, monitor.position.y, monitor.size.height))
                return true;
    return false;
}

// ---- the service ----

WindowStateService::WindowStateService(uint32_t flags, std::string filename)
    : m_flags(flags), m_filename(std::move(filename)) {}

Result<std::filesystem::path> WindowStateService::state_path(shell::Shell& app) const {
    auto dir = app.app_data_dir();
    if (!dir)
        return Result<std::filesystem::path>::failure(dir.error());
    return *dir / m_filename;
}

// Without a data folder the service still starts, with an empty cache. The file is read before the
// lock is taken.
Status<> WindowStateService::start(shell::Shell& app) {
    auto path = state_path(app);
    StateCache cache = path ? load_state_file(*path) : StateCache{};
    std::lock_guard guard(m_cache_lock);
    m_cache = std::move(cache);
    return success();
}

void WindowStateService::window_created(shell::Shell&, shell::Window& window) {
    // While this is set, window_moved and window_resized return early, so events handled during
    // the restore do not overwrite the record being applied.
    m_restoring = true;
    // A failing request other than placing ends the restore; the error is not reported.
    (void)restore(window);
    m_restoring = false;
}

// Works on a copy of the record, so the lock is free during the window requests. The first failing
// request returns at once, which also skips the steps after it, including showing the window.
Status<> WindowStateService::restore(shell::Window& window) {
    std::optional<WindowRecord> saved;
    {
        std::lock_guard guard(m_cache_lock);
        auto it = m_cache.find(window.label());
        if (it != m_cache.end() && !it->second.is_empty())
            saved = it->second;
    }

    bool show = true;
    if (saved) {
        const WindowRecord& r = *saved;
        if (has(kDecorations))
            if (auto done = window.set_decorations(r.decorated); !done)
                return done;
        if (has(kPosition)) {
            // The position is used only if a corner lies on a monitor present now; a window saved
            // on a screen since removed is left where it is.
            bool on_screen = false;
            for (const auto& monitor : window.available_monitors())
                on_screen = on_screen || has_corner_on(r, monitor);
            if (on_screen) {
                // For a maximized window x and y may be the maximized place, so the position
                // before the last move is used.
                shell::PhysicalPosition target = r.maximized ? shell::PhysicalPosition{r.prev_x, r.prev_y}
                                                             : shell::PhysicalPosition{r.x, r.y};
                // A window that cannot be placed (under Wayland) still gets its size and states; its
                // saved position stays in the record.
                (void)window.set_position(target);
            }
        }
        if (has(kSize))
            if (auto done = window.set_size({r.width, r.height}); !done)
                return done;
        // Comes after position and size, so that the window has its ordinary geometry to return to
        // when unmaximized.
        if (has(kMaximized) && r.maximized)
            if (auto done = window.maximize(); !done)
                return done;
        if (has(kFullscreen))
            if (auto done = window.set_fullscreen(r.fullscreen); !done)
                return done;
        // Only with this flag can a saved hidden window stay hidden; otherwise the window is shown
        // and focused.
        if (has(kVisible))
            show = r.visible;
    } else {
        // The move and resize handlers and exit skip labels that are not in the cache, so a new
        // window needs an entry from the beginning.
        WindowRecord record = current_record(window);
        std::lock_guard guard(m_cache_lock);
        m_cache[window.label()] = record;
    }

    if (show) {
        if (auto done = window.show(); !done)
            return done;
        if (auto done = window.set_focus(); !done)
            return done;
    }
    return success();
}

WindowRecord WindowStateService::current_record(shell::Window& window) const {
    // A state the window cannot report keeps the value of an ordinary framed, shown window.
    WindowRecord r;
    r.decorated = true;
    r.visible = true;
    if (auto size = window.inner_size(); size && size->width > 0 && size->height > 0) {
        r.width = size->width;
        r.height = size->height;
    }
    // Both positions start equal, so the previous one is a real place even before the first move.
    if (auto position = window.outer_position()) {
        r.x = r.prev_x = position->x;
        r.y = r.prev_y = position->y;
    }
    if (auto maximized = window.is_maximized())
        r.maximized = *maximized;
    if (auto visible = window.is_visible())
        r.visible = *visible;
    if (auto decorated = window.is_decorated())
        r.decorated = *decorated;
    if (auto fullscreen = window.is_fullscreen())
        r.fullscreen = *fullscreen;
    return r;
}

void WindowStateService::update_from(shell::Window& window, WindowRecord& r) const {
    // A state the window cannot report leaves the record's value; geometry is then left alone too.
    std::optional<bool> maximized = false, minimized = false;
    // A query skipped because of the flags leaves false, which does not hold back the geometry
    // below; a query that fails gives no value, which does.
    if (has(kMaximized | kSize))
        maximized = known(window.is_maximized());
    if (has(kSize | kPosition))
        minimized = known(window.is_minimized());

    if (has(kMaximized) && maximized)
        r.maximized = *maximized;
    if (has(kFullscreen))
        if (auto fullscreen = window.is_fullscreen())
            r.fullscreen = *fullscreen;
    if (has(kDecorations))
        if (auto decorated = window.is_decorated())
            r.decorated = *decorated;
    if (has(kVisible))
        if (auto visible = window.is_visible())
            r.visible = *visible;

    // An empty optional does not equal false, so an unknown state fails this test as well. The
    // size of a maximized window must not replace the ordinary one, which restore sets before
    // maximizing.
    if (maximized == false && minimized == false) {
        if (has(kSize))
            if (auto size = window.inner_size(); size && size->width > 0 && size->height > 0) {
                r.width = size->width;
                r.height = size->height;
            }
        // The previous position is left alone: this is a second look, not a move, and shifting the
        // same place in twice would lose the earlier one.
        if (has(kPosition))
            if (auto position = window.outer_position()) {
                r.x = position->x;
                r.y = position->y;
            }
    }
}

void WindowStateService::run_event(shell::Shell& app, const shell::RunEvent& event) {
    switch (event.kind) {
    case shell::RunEvent::Kind::WindowMoved:
        window_moved(app, event);
        break;
    case shell::RunEvent::Kind::WindowResized:
        window_resized(app, event);
        break;
    case shell::RunEvent::Kind::CloseRequested:
        close_requested(app, event.label);
        break;
    default:
        break;
    }
}

void WindowStateService::window_moved(shell::Shell& app, const shell::RunEvent& event) {
    if (!has(kPosition) || m_restoring)
        return;
    auto window = app.window(event.label);
    if (!window)
        return;
    // True for a minimized window and also when the state is unknown, so a doubtful position is
    // never recorded.
    if (known(window->is_minimized()) != false)
        return;
    std::lock_guard guard(m_cache_lock);
    auto it = m_cache.find(event.label);
    if (it == m_cache.end())
        return;
    WindowRecord& r = it->second;
    // Moves are recorded for maximized windows too, which is what keeps the ordinary place. A
    // window at (200, 150) that maximizes to (0, 0) ends with previous (200, 150) and current (0,
    // 0), and restore then places it at (200, 150).
    r.prev_x = r.x;
    r.prev_y = r.y;
    r.x = event.position.x;
    r.y = event.position.y;
}

void WindowStateService::window_resized(shell::Shell& app, const shell::RunEvent& event) {
    if (!has(kSize) || m_restoring)
        return;
    auto window = app.window(event.label);
    if (!window)
        return;
    auto minimized = known(window->is_minimized());
    auto maximized = known(window->is_maximized());
    auto decorated = known(window->is_decorated());
    auto resizable = known(window->is_resizable());
    // All four states must be known and the window not minimized; otherwise the last recorded size
    // stays. The queries are finished before the lock is taken.
    if (minimized != false || !maximized || !decorated || !resizable)
        return;
    // Without a frame, or not resizable, a window counts as not maximized here.
    if (*maximized && *decorated && *resizable)
        return;
    std::lock_guard guard(m_cache_lock);
    auto it = m_cache.find(event.label);
    if (it == m_cache.end())
        return;
    it->second.width = event.size.width;
    it->second.height = event.size.height;
}

// The cache is copied out and back: its lock is never held across a window request, which may wait
// for the main thread (exit can run on any thread), while the main thread's handlers take the lock.
void WindowStateService::close_requested(shell::Shell& app, const std::string& label) {
    // The window can still be queried at this point. If it is gone by exit, the values stored here
    // are the ones saved.
    auto window = app.window(label);
    if (!window)
        return;
    WindowRecord record;
    {
        std::lock_guard guard(m_cache_lock);
        if (auto it = m_cache.find(label); it != m_cache.end())
            record = it->second;
    }
    update_from(*window, record);
    std::lock_guard guard(m_cache_lock);
    m_cache[label] = record;
}

void WindowStateService::exit(shell::Shell& app) {
    auto path = state_path(app);
    if (!path)
        return;
    StateCache snapshot;
    {
        std::lock_guard guard(m_cache_lock);
        snapshot = m_cache;
    }
    // Labels without a window keep their record, so windows closed earlier, or not opened in this
    // run, stay in the file.
    for (auto& [label, record] : snapshot)
        if (auto window = app.window(label))
            update_from(*window, record);
    {
        // Written back label by label, not by replacing the map, so an entry added since the
        // snapshot stays in the cache.
        std::lock_guard guard(m_cache_lock);
        for (auto& [label, record] : snapshot)
            m_cache[label] = record;
    }
    // A failed save leaves the old file as it was; nothing is reported.
    (void)save_state_file(*path, snapshot);
}

// Returns a copy, so the caller holds nothing that points into the cache once the lock is
// released.
std::optional<WindowRecord> WindowStateService::record(std::string_view label) const {
    std::lock_guard guard(m_cache_lock);
    auto it = m_cache.find(label);
    if (it == m_cache.end())
        return std::nullopt;
    return it->second;
}

} // namespace varnok::windowstate
