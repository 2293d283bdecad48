// Page calls from an untrusted page: the access-list check, the argument decoder and the inline
// commands must answer every call exactly once and never crash.
//
// Input: one byte choosing the command, one byte choosing the page address form, then the arguments'
// JSON text (taken as a raw byte body when it is not JSON).

#include "app/app.h"
#include "app/commands.h"
#include "config/config.h"
#include "shell/headless/headless.h"

#include <cstdlib>
#include <filesystem>

using namespace varnok;

namespace {

shell::headless::HeadlessBackend* g_backend = nullptr;

void start_once() {
    if (g_backend)
        return;
    static std::string data = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "varnok-fuzz-XXXXXX").string();
        return std::string(mkdtemp(dir.data()));
    }();
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto backend = std::make_shared<shell::headless::HeadlessBackend>();
    shell::Builder builder(backend);
    builder.invoke_handler(dispatch_command);
    static auto app = varnok::build_shell(builder, config::build_config());
    static auto keep = backend;
    g_backend = keep.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_once();
    if (size < 2)
        return 0;
    // The exit and update commands end the process or reach the network; the rest run here.
    static const char* kCommands[] = {
        "get-background-settings",
        "set-background-enabled",
        "desktop-context",
        "open-external-url",
        "show-native-notification",
        "listen",
        "unlisten",
        "emit",
        "emit_to",
        "get_background_settings",
        "Desktop-context",
        "dialog.message",
        "",
    };
    static const char* kPages[] = {"https://varnok.net/pishkhan", "http://localhost:3000/x?y#z",
                                   "http://localhost:8000/", "varnok://localhost/offline",
                                   "https://varnok.net.evil/"};
    shell::PageCall call;
    call.command = kCommands[data[0] % std::size(kCommands)];
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[1] & 0x80) {
        call.page.url = std::string(rest.substr(0, rest.find('\n')));
    } else {
        call.page.url = kPages[data[1] % std::size(kPages)];
        call.page.local = call.page.url.rfind("varnok:", 0) == 0;
    }
    try {
        call.args = shell::parse_page_args(rest, &call.duplicate_keys);
    } catch (const std::exception&) {
        call.raw = std::string(rest);
    }
    int answers = 0;
    call.reply = shell::Reply([&answers](bool, const shell::Json& value) {
        ++answers;
        (void)value.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
    });
    g_backend->core()->handle_page_call(std::move(call));
    if (answers != 1)
        std::abort();
    g_backend->run_until_idle();
    return 0;
}
