#pragma once

// The program around the shell: start-up, the setup hook, and the handlers of the event roads.

#include "config/config.h"
#include "shell/shell.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnok {

struct RunOptions {
    // Folder of the single-instance socket; empty for the product's (the user's runtime folder, else
    // /tmp; see SingleInstanceService).
    std::filesystem::path single_instance_dir;
    // The updater executable, when not the one beside the running program (config UpdaterConfig::program).
    std::filesystem::path updater_program;
};

// Builds the shell with the configuration, which the program's code finds again through
// config::program_config.
Result<shell::Shell> build_shell(shell::Builder& builder, config::Config config);

// Builds the shell on the backend, runs the event loop and says how it ended (a launch handed over
// ends with 0 and no restart). The shell is gone when it returns.
shell::RunEnd run(std::shared_ptr<shell::Backend> backend, const RunOptions& options = {});

Status<> setup_app(shell::Shell& app);
void on_run_event(shell::Shell& app, const shell::RunEvent& event);
void on_second_launch(shell::Shell& app, std::vector<std::string> args, std::string cwd);
void show_main_window(shell::Shell& app);
void on_tray_menu_event(shell::Shell& app, const std::string& item_id);
void on_tray_icon_event(shell::Shell& app, const shell::TrayPointerEvent& event);
void on_close_requested(shell::Shell& app, const std::string& label,
                        const std::function<void()>& prevent_close);
void on_notification_action(shell::Shell& app, const shell::Json& event);

} // namespace varnok
