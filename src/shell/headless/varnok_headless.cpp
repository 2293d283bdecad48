// varnok-headless: runs the program on the in-memory shell and speaks JSON lines, so that any
// behaviour short of the real window can be scripted from outside. One input object a line; after each
// line the program runs until no task is pending and no event is queued.

#include "app/app.h"
#include "shell/headless/headless.h"
#include "shell/page_scripts.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

using varnok::shell::Json;
using varnok::shell::headless::HeadlessBackend;

namespace {

// Base64 with its padding or without.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string padded(text);
    padded.append((4 - padded.size() % 4) % 4, '=');
    return varnok::shell::decode_base64_body(padded);
}

// Lines come from several threads; one write each keeps every line whole.
void write_line(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void report_input_error(const std::string& message) {
    write_line(Json{{"input_error", message}});
}

void page_call(HeadlessBackend& backend, varnok::shell::Core& core, const Json& line,
               const std::vector<std::pair<std::string, std::string>>& duplicates) {
    varnok::shell::PageCall call;
    Json id = line.contains("id") ? line["id"] : Json(nullptr);
    if (!line["call"].is_string())
        return report_input_error("`call` must be a string");
    call.command = line["call"].get<std::string>();
    if (line.contains("raw")) {
        if (!line["raw"].is_string())
            return report_input_error("`raw` must be Base64 text");
        auto raw = decode_base64(line["raw"].get<std::string>());
        if (!raw)
            return report_input_error("`raw` must be Base64 text");
        call.raw = std::move(*raw);
        call.args = Json::object();
    } else if (line.contains("args_text")) {
        // The arguments as a page's bridge hands them over: text the core decodes itself.
        if (!line["args_text"].is_string())
            return report_input_error("`args_text` must be a string");
        call.args_text = line["args_text"].get<std::string>();
    } else {
        call.args = line.contains("args") ? line["args"] : Json::object();
        for (auto& [pointer, key] : duplicates)
            if (pointer.rfind("/args", 0) == 0)
                call.duplicate_keys.emplace_back(pointer.substr(5), key);
    }
    call.window = line.value("window", std::string("main"));
    std::string page = line.value("page", core.config().app_url);
    call.page.local = varnok::shell::is_local_address(page);
    call.page.url = page;
    call.reply = varnok::shell::Reply([&backend, id](bool ok, const Json& value) {
        Json answer = Json::object();
        answer["id"] = id;
        answer["ok"] = ok;
        answer[ok ? "value" : "error"] = value;
        backend.emit_line(answer);
    });
    core.handle_page_call(std::move(call));
}

std::vector<std::string> string_list(const Json& value) {
    std::vector<std::string> list;
    if (value.is_array())
        for (auto& item : value)
            if (item.is_string())
                list.push_back(item.get<std::string>());
    return list;
}

void handle_line(HeadlessBackend& backend, const std::string& text) {
    std::vector<std::pair<std::string, std::string>> duplicates;
    Json line;
    try {
        // A line may carry a page's whole message (and more) as text; inline arguments keep the
        // page's depth bound.
        varnok::shell::PageArgsLimits limits;
        limits.max_bytes = 64 << 20;
        limits.max_depth += 1;
        limits.max_values *= 10;
        line = varnok::shell::parse_page_args(text, &duplicates, limits);
    } catch (const std::exception& error) {
        return report_input_error(std::string("not JSON: ") + error.what());
    }
    if (!line.is_object())
        return report_input_error("each line must be a JSON object");
    // The driver runs inside the loop, where the shell lives.
    auto core = backend.core();
    auto app = varnok::shell::Shell(core);

    if (line.contains("call")) {
        page_call(backend, *core, line, duplicates);
    } else if (line.contains("tray_menu") && line["tray_menu"].is_string()) {
        backend.click_tray_item(line["tray_menu"].get<std::string>());
    } else if (line.contains("tray_icon") && line["tray_icon"].is_object()) {
        auto& event = line["tray_icon"];
        backend.tray_pointer_event({event.value("button", std::string())});
    } else if (line.contains("close_requested") && line["close_requested"].is_string()) {
        backend.close_window(line["close_requested"].get<std::string>());
    } else if (line.contains("notification_action")) {
        backend.activate_notification(line["notification_action"]);
    } else if (line.contains("second_launch") && line["second_launch"].is_object()) {
        auto& launch = line["second_launch"];
        auto args = string_list(launch.value("args", Json::array()));
        auto cwd = launch.value("cwd", std::string());
        // The single-instance listener calls the handler on its own thread.
        backend.run_on_worker([app, args, cwd]() mutable { varnok::on_second_launch(app, args, cwd); });
    } else if (line.contains("deep_link")) {
        varnok::shell::RunEvent event{.kind = varnok::shell::RunEvent::Kind::Opened};
        event.urls = string_list(line["deep_link"]);
        core->run_event(event);
    } else if (line.contains("fault") && line["fault"].is_string()) {
        auto fault = line["fault"].get<std::string>();
        if (fault == "opener")
            backend.fail_next_open();
        else if (fault == "notification")
            backend.fail_next_post();
        else if (fault == "no-main-window")
            core->forget_window("main");
        else
            report_input_error("unknown fault `" + fault + "`");
    } else {
        report_input_error("unknown line");
    }
}

void drive_from_stdin(HeadlessBackend& backend) {
    std::string text;
    while (!backend.quit_requested() && std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        handle_line(backend, text);
        backend.run_until_idle();
    }
}

} // namespace

int main(int argc, char** argv) {
    auto backend = std::make_shared<HeadlessBackend>(write_line);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bundle" && i + 1 < argc) {
            backend->set_bundle(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: varnok-headless [--bundle DIR] < lines.jsonl\n");
            return 2;
        }
    }
    backend->set_driver(drive_from_stdin);

    // A private folder for the single-instance socket, so that the driver never meets a running program.
    const char* tmp = std::getenv("TMPDIR");
    std::string socket_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnok-headless-XXXXXX";
    if (!mkdtemp(socket_dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    varnok::RunOptions options;
    options.single_instance_dir = socket_dir + "/";
#ifdef VARNOK_HEADLESS_UPDATER
    // Built with the tests, not installed: the updater process is the one of the same build tree, whatever
    // the bundle given with --bundle carries.
    options.updater_program = VARNOK_HEADLESS_UPDATER;
#endif

    // What the run says is all there is: the shell has ended with it.
    const auto end = varnok::run(backend, options);
    std::error_code ignored;
    std::filesystem::remove_all(socket_dir, ignored);
    if (backend->quit_requested())
        write_line(end.restart ? Json{{"restart", end.exit_code}} : Json{{"exit", end.exit_code}});
    return end.exit_code;
}
