#pragma once

// The background-running setting, kept in "desktop-settings.json" in the application data folder.
// There is no copy in memory: every reader reads the file, every writer rewrites it whole.

#include "desktop_error.h"
#include "shell/shell.h"

#include <cstddef>
#include <filesystem>

namespace varnok {

// A settings file larger than this reads as one that cannot be read.
inline constexpr size_t kMaxSettingsFileSize = 1 << 20;

// Creates the data folder on every call, reads included.
Result<std::filesystem::path, DesktopError> settings_file_path(const shell::Shell& app);
// Never fails: whatever cannot be read counts as the default, true.
bool load_background_enabled(const shell::Shell& app);
Result<bool, DesktopError> save_background_enabled(const shell::Shell& app, bool enabled);

// Reads the setting from file content as load_background_enabled does.
bool background_enabled_from_text(std::string_view text);

} // namespace varnok
