#include "app/app.h"
#include "app/commands.h"
#include "commands/settings.h"
#include "config/config.h"
#include "desktop.h"
#include "downloads/downloads.h"
#include "links/links.h"
#include "notification_tap.h"
#include "services/deep_link.h"
#include "services/services.h"
#include "services/single_instance.h"
#include "services/update_trial.h"
#include "services/window_state.h"
#include "shell/core.h"
#include "shell/platform.h"

#include <atomic>
#include <cstdio>

namespace varnok {

namespace {

// The tray keeps a handle to its check item so that the program can set its mark.
std::shared_ptr<shell::MenuItem>& background_item() {
    static std::shared_ptr<shell::MenuItem> item;
    return item;
}

// Set when a close request put the window into the dock for want of a tray host, so that the ways
// back bring it out again; a window the user minimized stays where the user put it.
std::atomic<bool>& put_away_by_close() {
    static std::atomic<bool> put_away{false};
    return put_away;
}

// A window put away by a close comes back as a hidden one would.
void bring_back_if_put_away(shell::Window& window) {
    if (!put_away_by_close().exchange(false))
        return;
    if (auto minimized = window.is_minimized(); minimized && *minimized)
        (void)window.unminimize();
}

// Tray item labels; U+200C is part of two of them.
constexpr const char* kOpenLabel = "باز کردن ورنوک";
constexpr const char* kCheckUpdateLabel = "بررسی به\u200cروزرسانی";
constexpr const char* kBackgroundLabel = "اجرای پس\u200cزمینه";
constexpr const char* kQuitLabel = "خروج کامل";

Status<> build_tray(shell::Shell& app) {
    auto& tray = app.tray();
    auto open = tray.create_item({"open", kOpenLabel, true, std::nullopt});
    if (!open)
        return Status<>::failure(open.error());
    auto check_update = tray.create_item({"check-update", kCheckUpdateLabel, true, std::nullopt});
    if (!check_update)
        return Status<>::failure(check_update.error());
    bool enabled = load_background_enabled(app);
    auto background = tray.create_item({"background", kBackgroundLabel, true, enabled});
    if (!background)
        return Status<>::failure(background.error());
    auto quit = tray.create_item({"quit", kQuitLabel, true, std::nullopt});
    if (!quit)
        return Status<>::failure(quit.error());
    background_item() = *background;

    shell::TraySpec spec;
    spec.icon = app.config().default_window_icon;
    spec.menu = {*open, *check_update, *background, *quit};
    spec.on_menu_event = on_tray_menu_event;
    spec.on_icon_event = on_tray_icon_event;
    return tray.create_tray(std::move(spec));
}

} // namespace

Result<shell::Shell> build_shell(shell::Builder& builder, config::Config config) {
    auto shell_config = config::shell_config(config);
    builder.manage(std::make_shared<const config::Config>(std::move(config)));
    return builder.build(std::move(shell_config));
}

shell::RunEnd run(std::shared_ptr<shell::Backend> backend, const RunOptions& options) {
    auto config = config::build_config();
    if (!options.updater_program.empty())
        config.updater.program = options.updater_program.string();
    auto single_instance =
        std::make_unique<services::SingleInstanceService>(on_second_launch, options.single_instance_dir);
    // A second launch hands its arguments to the running instance and ends before anything is built.
    if (single_instance->claim(config.identifier, backend->platform().command_line()) ==
        services::SingleInstanceService::Claimed::HandedOver) {
        std::fflush(nullptr);
        return {};
    }
    shell::Builder builder(std::move(backend));
    builder.service(std::move(single_instance))
        .service(std::make_unique<services::DeepLinkService>())
        .service(services::make_dialog_service())
        .service(services::make_notification_service())
        .service(services::make_opener_service())
        .service(services::make_updater_service())
        .service(std::make_unique<services::UpdateTrialService>())
        .service(std::make_unique<windowstate::WindowStateService>(windowstate::kAll, ".window-state.json"))
        .service(downloads::make_web_view_policy())
        .invoke_handler(dispatch_command)
        .setup(setup_app);
    auto app = build_shell(builder, std::move(config));
    if (!app) {
        std::fprintf(stderr, "error while building Varnok Desktop: %s\n", app.error().c_str());
        return {.exit_code = 1};
    }
    return app->run(on_run_event);
}

Status<> setup_app(shell::Shell& app) {
    // The service lives as long as the shell; a weak reference keeps it from holding the shell alive.
    app.notifications().add_activation_listener([weak = app.weak()](const shell::Json& event) {
        if (auto app = weak.lock())
            on_notification_action(*app, event);
    });
    auto tray = build_tray(app);
    if (!tray)
        return tray;
    follow_desktop(app);
    return success();
}

void on_run_event(shell::Shell& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::CloseRequested)
        on_close_requested(app, event.label, event.prevent_close);
}

void on_second_launch(shell::Shell& app, std::vector<std::string>, std::string) {
    show_main_window(app);
}

void show_main_window(shell::Shell& app) {
    auto window = app.window("main");
    if (!window)
        return;
    bring_back_if_put_away(*window);
    (void)window->show();
    (void)window->set_focus();
}

void on_tray_menu_event(shell::Shell& app, const std::string& item_id) {
    if (item_id == "open") {
        show_main_window(app);
    } else if (item_id == "check-update") {
        (void)app.emit("tray-check-update", nullptr);
        show_main_window(app);
    } else if (item_id == "background") {
        bool enabled = !load_background_enabled(app);
        if (save_background_enabled(app, enabled) && background_item())
            (void)background_item()->set_checked(enabled);
    } else if (item_id == "quit") {
        quit_application(app);
    }
}

void on_tray_icon_event(shell::Shell& app, const shell::TrayPointerEvent& event) {
    if (event.button == "left")
        show_main_window(app);
}

void on_close_requested(shell::Shell& app, const std::string& label,
                        const std::function<void()>& prevent_close) {
    if (!load_background_enabled(app))
        return;
    if (prevent_close)
        prevent_close();
    auto window = app.window(label);
    if (!window)
        return;
    // Without a tray host a hidden window could not be reached again: it goes into the dock or task
    // bar instead, where the desktop keeps showing it.
    if (app.tray().host_present()) {
        (void)window->hide();
        return;
    }
    if (window->minimize())
        put_away_by_close() = true;
}

void on_notification_action(shell::Shell& app, const shell::Json& event) {
    const shell::Json* extra = tapped_extra(event);
    if (!extra)
        return;
    auto link = extra->find("varnok_link");
    if (link == extra->end() || !link->is_string())
        return;
    auto path = to_in_app_path(link->get<std::string>(), config::service_domain());
    if (!path)
        return;
    if (!app.window("main"))
        return;
    show_main_window(app);
    (void)app.emit("desktop-notification-link", *path);
}

} // namespace varnok
