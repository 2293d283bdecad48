#pragma once

#include "shell/shell.h"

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

// Keeps each window's geometry in memory and in a JSON file in the application data folder.
class WindowStatePlugin : public shell::Plugin {
public:
    WindowStatePlugin(uint32_t flags, std::string filename);
    std::string_view name() const override { return "window-state"; }
    Status<> start(shell::AppHandle& app) override;
    void window_created(shell::AppHandle& app, shell::Window& window) override;
    void run_event(shell::AppHandle& app, const shell::RunEvent& event) override;
    void exit(shell::AppHandle& app) override;

private:
    uint32_t m_flags;
    std::string m_filename;
};

} // namespace varnok::windowstate
