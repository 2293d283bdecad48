#pragma once

#include "result.h"
#include "shell/shell.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::windowstate {

enum StateFlags : uint32_t {
    kSize = 1,
    kPosition = 2,
    kMaximized = 4,
    kVisible = 8,
    kDecorations = 16,
    kFullscreen = 32,
    kAll = 63,
};

// A window's saved state, in the shell's physical pixels. "prev_x"/"prev_y" keep the position from
// before the last move, which is where a maximized window goes back to.
struct WindowRecord {
    uint32_t width = 0, height = 0;
    int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
    bool maximized = false, visible = false, decorated = false, fullscreen = false;

    // All zero or false: counts as no saved state.
    bool is_empty() const { return *this == WindowRecord{}; }
    bool operator==(const WindowRecord&) const = default;
};

// Records by window label.
using StateCache = std::map<std::string, WindowRecord, std::less<>>;

// The file's text as records. Nothing when it is not a JSON object of records each holding all ten
// members with their types and ranges.
std::optional<StateCache> parse_state(std::string_view text);
// Pretty-printed with two spaces, the members of each record in the file's order.
std::string serialize_state(const StateCache& cache);

// A file larger than this reads as a malformed one.
inline constexpr size_t kMaxStateFileSize = 1 << 20;

// An unreadable, malformed or oversized file reads as no saved state.
StateCache load_state_file(const std::filesystem::path& path);
// Creates the folder, writes a temporary file beside the old one and renames it over it, so that a
// failed write never leaves a truncated file.
Status<> save_state_file(const std::filesystem::path& path, const StateCache& cache);

// Whether a corner of the saved rectangle lies on the screen: left and top edges inside, right and
// bottom edges outside.
bool has_corner_on(const WindowRecord& record, const shell::Monitor& monitor);

// Keeps each window's geometry in memory and in a JSON file in the application data folder: loaded
// at start, applied as a window is created, tracked from window events, written at exit.
class WindowStateService : public shell::Service {
  public:
    WindowStateService(uint32_t flags, std::string filename);
    std::string_view name() const override { return "window-state"; }
    Status<> start(shell::Shell& app) override;
    void window_created(shell::Shell& app, shell::Window& window) override;
    void run_event(shell::Shell& app, const shell::RunEvent& event) override;
    void exit(shell::Shell& app) override;

    std::optional<WindowRecord> record(std::string_view label) const;

  private:
    Result<std::filesystem::path> state_path(shell::Shell& app) const;
    Status<> restore(shell::Window& window);
    WindowRecord current_record(shell::Window& window) const;
    void update_from(shell::Window& window, WindowRecord& record) const;
    void window_moved(shell::Shell& app, const shell::RunEvent& event);
    void window_resized(shell::Shell& app, const shell::RunEvent& event);
    void close_requested(shell::Shell& app, const std::string& label);
    bool has(uint32_t flags) const { return (m_flags & flags) != 0; }

    uint32_t m_flags;
    std::string m_filename;
    mutable std::mutex m_cache_lock;
    StateCache m_cache;
    // Set while a window is restored (main thread), so that moves and resizes caused by the restore
    // itself are not recorded. No lock: the restore calls out to the window.
    std::atomic<bool> m_restoring{false};
};

} // namespace varnok::windowstate
