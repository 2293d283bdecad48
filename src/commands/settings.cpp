/*
 * Keeps one on/off value in a JSON file, with reads and writes going through the same path
 * function. A read falls back to true at whichever step fails, while a write hands the failure to
 * its caller.
 */
#include "commands/settings.h"
#include "support/read_small_file.h"
#include "support/replace_file.h"
#include "support/utf8.h"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "desktop-settings.json";

using PathResult = Result<fs::path, DesktopError>;
using SaveResult = Result<bool, DesktopError>;

} // namespace

PathResult settings_file_path(const shell::Shell& app) {
    auto folder = app.app_data_dir();
    if (!folder)
        return PathResult::failure(DesktopError::settings_failed(folder.error()));
    std::error_code error;
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is not an error.
    fs::create_directories(*folder, error);
    if (error)
        return PathResult::failure(DesktopError::settings_failed(error.message()));
    return *folder / kFileName;
}

bool background_enabled_from_text(std::string_view text) {
    if (!is_valid_utf8(text))
        return true;
    // With exceptions off, malformed text gives a discarded value instead of throwing.
    auto parsed = shell::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        return true;
    auto member = parsed.find("backgroundEnabled");
    // Only a JSON boolean counts: {"backgroundEnabled": false} gives false, while the string
    // "false" or the number 0 gives true.
    if (member == parsed.end() || !member->is_boolean())
        return true;
    return member->get<bool>();
}

bool load_background_enabled(const shell::Shell& app) {
    auto path = settings_file_path(app);
    if (!path)
        return true;
    auto content = read_small_file(*path, kMaxSettingsFileSize);
    if (!content)
        return true;
    return background_enabled_from_text(*content);
}

SaveResult save_background_enabled(const shell::Shell& app, bool enabled) {
    auto path = settings_file_path(app);
    if (!path)
        return SaveResult::failure(path.error());
    // Starts from an empty object, so any other member the file held is gone after the save.
    shell::Json settings = shell::Json::object();
    settings["backgroundEnabled"] = enabled;
    if (auto written = replace_file(*path, settings.dump(2)); !written)
        return SaveResult::failure(DesktopError::settings_failed(written.error()));
    return enabled;
}

} // namespace varnok
