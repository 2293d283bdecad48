#pragma once

#include <string>

namespace varnok {

// The error of the program's own commands. Its text is exactly the string the page receives.
struct DesktopError {
    enum class Kind {
        InvalidUrl,
        UnsupportedUrl,
        OpenFailed,
        UpdateFailed,
        InvalidNotification,
        SettingsFailed
    };

    Kind kind;
    std::string detail; // only UpdateFailed and SettingsFailed carry one

    static DesktopError invalid_url() { return {Kind::InvalidUrl, {}}; }
    static DesktopError unsupported_url() { return {Kind::UnsupportedUrl, {}}; }
    static DesktopError open_failed() { return {Kind::OpenFailed, {}}; }
    static DesktopError update_failed(std::string detail) { return {Kind::UpdateFailed, std::move(detail)}; }
    static DesktopError invalid_notification() { return {Kind::InvalidNotification, {}}; }
    static DesktopError settings_failed(std::string detail) {
        return {Kind::SettingsFailed, std::move(detail)};
    }

    std::string text() const;
    bool operator==(const DesktopError&) const = default;
};

} // namespace varnok
