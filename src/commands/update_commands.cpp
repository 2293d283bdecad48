#include "commands/update_commands.h"

#include "commands.h"
#include "config/config.h"
#include "desktop_error.h"
#include "support/fault_point.h"
#include "update/trial.h"
#include "update/updater.h"

#include <atomic>
#include <limits>

namespace varnok {
namespace {

Result<update::Updater> obtain_updater(const shell::Shell& app) {
    const auto& config = config::program_config(app);
    auto current = update::Version::parse(config.version);
    if (!current)
        return Result<update::Updater>::failure(current.error());
    return update::Updater::create({config.updater.endpoints, config.updater.pubkey, config.updater.ca_file,
                                    config.updater.stall_timeout},
                                   *current);
}

void reject_update(shell::PageCall& call, std::string detail) {
    call.reply.reject(DesktopError::update_failed(std::move(detail)).text());
}

// A version that was installed, failed its trial and was rolled back is not offered again; a check that
// finds another version forgets it.
void skip_failed_version(const shell::Shell& app, std::optional<update::FoundUpdate>& found) {
    auto data_dir = app.app_data_dir();
    if (!found || !data_dir)
        return;
    auto rolled_back = trial::read_rolled_back(*data_dir);
    if (!rolled_back)
        return;
    if (found->version.to_string() == rolled_back->failed)
        found.reset();
    else if (rolled_back->announced)
        trial::remove_rolled_back(*data_dir);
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

// Everything up to the restart; an empty text is success.
std::optional<std::string> install_update(const shell::Shell& app, const std::string& expected) {
    InstallSlot slot;
    if (!slot.held())
        return "به\u200cروزرسانی دیگری در حال نصب است";
    auto executable = app.executable_path();
    // <bundle>/bin/<program>: a system package's copy is replaced by its package manager only.
    if (executable && update::is_package_managed(executable->parent_path().parent_path()))
        return std::string(update::kPackageManaged);
    auto updater = obtain_updater(app);
    if (!updater)
        return updater.error();
    auto found = updater->check();
    if (!found)
        return found.error();
    skip_failed_version(app, *found);
    if (!*found)
        return "نسخه جدیدی موجود نیست";
    // Byte for byte: the page must install exactly what it showed.
    if ((*found)->version.to_string() != expected)
        return "اطلاعات نسخه تغییر کرده است؛ دوباره بررسی کنید";

    std::uint64_t downloaded = 0;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        downloaded = length > max - downloaded ? max : downloaded + length;
        Json progress = Json::object();
        progress["downloaded"] = downloaded;
        progress["total"] = total ? Json(*total) : Json(nullptr);
        (void)app.emit("desktop-update-progress", progress);
    };
    Result<std::filesystem::path> bundle = executable
                                               ? update::find_bundle_root(*executable)
                                               : Result<std::filesystem::path>::failure(executable.error());
    auto installed = updater->download_and_install(
        **found, on_chunk, [] {}, bundle);
    if (!installed)
        return installed.error();
    return std::nullopt;
}

} // namespace

void check_for_update_task(shell::Shell app, shell::PageCall call) {
    auto updater = obtain_updater(app);
    if (!updater)
        return reject_update(call, updater.error());
    auto found = updater->check();
    if (!found)
        return reject_update(call, found.error());
    skip_failed_version(app, *found);
    if (!*found)
        return call.reply.resolve(Json(nullptr));
    call.reply.resolve(update::summary_value(**found));
}

void install_update_task(shell::Shell app, shell::PageCall call) {
    auto expected = decode_string_arg(call, "expectedVersion");
    if (!expected)
        return call.reply.reject(expected.error());
    if (auto failure = install_update(app, *expected))
        return reject_update(call, *failure);
    VARNOK_FAULT_POINT("restart");
    // Not answered: the program starts again as the new version.
    app.restart();
}

} // namespace varnok
