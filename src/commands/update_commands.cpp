#include "commands/update_commands.h"

#include "app/commands.h"
#include "config/config.h"
#include "desktop_error.h"
#include "support/fault_point.h"
#include "update/trial.h"
#include "update/updater_process.h"

#include <atomic>

namespace varnok {
namespace {

// Checks and installs run in the updater process; the window's process only starts it and reads it.
Result<std::filesystem::path> updater_program(const shell::Shell& app) {
    const auto& config = config::program_config(app);
    if (!config.updater.program.empty())
        return std::filesystem::path(config.updater.program);
    auto executable = app.executable_path();
    if (!executable)
        return Result<std::filesystem::path>::failure(std::string(update::kUpdaterNotRunnable) +
                                                      executable.error());
    return update::updater_beside(*executable);
}

update::UpdaterRequest updater_request(const shell::Shell& app, update::UpdaterRequest::Kind kind) {
    const auto& config = config::program_config(app);
    update::UpdaterRequest request;
    request.kind = kind;
    request.current_version = config.version;
    request.endpoints = config.updater.endpoints;
    request.pubkey = config.updater.pubkey;
    request.next_pubkey = config.updater.next_pubkey;
    request.ca_file = config.updater.ca_file;
    request.stall_timeout = config.updater.stall_timeout;
    return request;
}

Result<update::UpdaterAnswer> run_updater(const shell::Shell& app, const update::UpdaterRequest& request,
                                          const update::UpdaterProgressCallback& on_progress = {}) {
    auto program = updater_program(app);
    if (!program)
        return Result<update::UpdaterAnswer>::failure(program.error());
    return update::run_updater(*program, request, on_progress);
}

void reject_update(shell::PageCall& call, std::string detail) {
    call.reply.reject(DesktopError::update_failed(std::move(detail)).text());
}

// A version that was installed, failed its trial and was rolled back is not offered again; a check that
// finds another version forgets it once the page has been told of the rollback.
bool is_failed_version(const shell::Shell& app, const std::string& version) {
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return false;
    auto rolled_back = trial::read_rolled_back(*data_dir);
    if (!rolled_back)
        return false;
    if (version == rolled_back->failed)
        return true;
    if (rolled_back->announced)
        trial::remove_rolled_back(*data_dir);
    return false;
}

// The version in the summary the updater answered with (checked as a string when the line was read).
std::string found_version(const update::UpdaterAnswer& answer) {
    return answer.update.value("version", std::string());
}

// Only one install at a time: two would download twice and race to swap the same bundle folder.
std::atomic<bool> g_installing{false};

class InstallSlot {
  public:
    InstallSlot() : m_held(!g_installing.exchange(true)) {}
    ~InstallSlot() {
        if (m_held)
            g_installing = false;
    }
    bool held() const { return m_held; }

  private:
    bool m_held;
};

// What the page hears where no version other than the installed one (or a failed one) is offered.
constexpr std::string_view kNoNewVersion = "نسخه جدیدی موجود نیست";

// Everything up to the restart.
Status<> install_update(const shell::Shell& app, const std::string& expected) {
    InstallSlot slot;
    if (!slot.held())
        return Status<>::failure("به\u200cروزرسانی دیگری در حال نصب است");
    // The updater installs only the version the page showed: a failed one is refused before it starts.
    if (is_failed_version(app, expected))
        return Status<>::failure(std::string(kNoNewVersion));
    auto request = updater_request(app, update::UpdaterRequest::Kind::Install);
    request.expected_version = expected;
    // Names the bundle the install replaces; a system package's copy is refused before anything else.
    if (auto executable = app.executable_path())
        request.executable = *executable;
    else
        request.executable_error = executable.error();
    auto on_progress = [&](const update::UpdaterProgress& progress) {
        Json payload = Json::object();
        payload["downloaded"] = progress.downloaded;
        payload["total"] = progress.total ? Json(*progress.total) : Json(nullptr);
        (void)app.emit("desktop-update-progress", payload);
    };
    auto answer = run_updater(app, request, on_progress);
    if (!answer)
        return Status<>::failure(answer.error());
    switch (answer->kind) {
    case update::UpdaterAnswer::Kind::None:
        return Status<>::failure(std::string(kNoNewVersion));
    case update::UpdaterAnswer::Kind::Found:
        // The updater found a version other than the one the page showed, and installed nothing.
        if (is_failed_version(app, found_version(*answer)))
            return Status<>::failure(std::string(kNoNewVersion));
        return Status<>::failure("اطلاعات نسخه تغییر کرده است؛ دوباره بررسی کنید");
    case update::UpdaterAnswer::Kind::Installed:
        break;
    }
    return success();
}

} // namespace

void check_for_update_task(shell::Shell app, shell::PageCall call) {
    auto answer = run_updater(app, updater_request(app, update::UpdaterRequest::Kind::Check));
    if (!answer)
        return reject_update(call, answer.error());
    if (answer->kind != update::UpdaterAnswer::Kind::Found || is_failed_version(app, found_version(*answer)))
        return call.reply.resolve(Json(nullptr));
    call.reply.resolve(answer->update);
}

void install_update_task(shell::Shell app, shell::PageCall call) {
    auto expected = decode_string_arg(call, "expectedVersion");
    if (!expected)
        return call.reply.reject(expected.error());
    if (auto installed = install_update(app, *expected); !installed)
        return reject_update(call, installed.error());
    VARNOK_FAULT_POINT("restart");
    // Not answered: the program starts again as the new version.
    app.restart();
}

} // namespace varnok
