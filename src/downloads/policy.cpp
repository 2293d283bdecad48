// The program's answers to the web view: where downloads go and what the user is told, and where a
// link opened from the context menu goes.

#include "config/config.h"
#include "downloads/downloads.h"
#include "links/links.h"
#include "notification_tap.h"
#include "shell/platform.h"
#include "shell/web_view.h"

#include <cstdint>
#include <cstdio>
#include <map>

namespace varnok::downloads {

namespace {

// The entry of a notification's extra that names the downloaded file its click shows.
constexpr const char* kFileKey = "varnok_download_file";

class WebViewPolicyService final : public shell::WebViewPolicy {
  public:
    Status<> start(shell::Shell& app) override {
        app.notifications().add_activation_listener([weak = app.weak()](const shell::Json& event) {
            if (auto app = weak.lock())
                show_clicked_file(*app, event);
        });
        return success();
    }

    Result<std::filesystem::path> download_started(shell::Shell& app, uint64_t id,
                                                   const shell::DownloadStart& start) override {
        // An error answer is no file: saving its page under the file's name would mislead.
        if (start.status >= 400) {
            const std::string reason = "the server answered " + std::to_string(start.status);
            download_failed_unstarted(app, start, reason);
            return Result<std::filesystem::path>::failure(reason);
        }
        if (auto refusal = refused(app, start)) {
            std::fprintf(stderr, "download of %s refused: %s\n", start.source_url.c_str(), refusal->c_str());
            return Result<std::filesystem::path>::failure(*refusal);
        }
        Entry entry;
        entry.name = safe_file_name(start.suggested_name);
        entry.folder = downloads_folder(start.platform_folder, app.platform().home_folder());
        auto partial = create_partial(entry.folder, entry.name);
        if (!partial) {
            std::fprintf(stderr, "download of %s refused: %s: %s\n", start.source_url.c_str(),
                         entry.folder.c_str(), partial.error().c_str());
            tell(app, id, failed_title(), entry.name, std::nullopt);
            return Result<std::filesystem::path>::failure(partial.error());
        }
        entry.partial = *partial;
        m_downloads[id] = entry;
        return *partial;
    }

    void download_finished(shell::Shell& app, uint64_t id) override {
        auto found = m_downloads.find(id);
        if (found == m_downloads.end())
            return;
        Entry entry = std::move(found->second);
        m_downloads.erase(found);
        auto final_path = settle(entry.partial, entry.folder, entry.name);
        if (!final_path) {
            std::fprintf(stderr, "download %s not kept: %s\n", entry.partial.c_str(),
                         final_path.error().c_str());
            std::error_code ignored;
            std::filesystem::remove(entry.partial, ignored);
            tell(app, id, failed_title(), entry.name, std::nullopt);
            return;
        }
        tell(app, id, finished_title(), final_path->filename().string(), *final_path);
    }

    void download_failed(shell::Shell& app, uint64_t id, const std::string& reason) override {
        auto found = m_downloads.find(id);
        if (found == m_downloads.end())
            return;
        Entry entry = std::move(found->second);
        m_downloads.erase(found);
        std::fprintf(stderr, "download %s failed: %s\n", entry.partial.c_str(), reason.c_str());
        std::error_code ignored;
        std::filesystem::remove(entry.partial, ignored);
        tell(app, id, failed_title(), entry.name, std::nullopt);
    }

    void download_failed_unstarted(shell::Shell& app, const shell::DownloadStart& start,
                                   const std::string& reason) override {
        std::fprintf(stderr, "download of %s failed: %s\n", start.source_url.c_str(), reason.c_str());
        // A page that may not download gets no notices either, failed ones included.
        if (refused(app, start))
            return;
        tell(app, m_next_unstarted--, failed_title(), safe_file_name(start.suggested_name), std::nullopt);
    }

    std::optional<std::string> open_link(shell::Shell& app, const std::string& link,
                                         const std::string& page_url) override {
        auto route = route_opened_link(link, page_url, config::service_domain());
        switch (route.where) {
        case OpenedLink::Where::Window:
            return route.url;
        case OpenedLink::Where::Opener:
            if (auto opened = app.opener().open_url(route.url); !opened)
                std::fprintf(stderr, "cannot open %s: %s\n", route.url.c_str(), opened.error().c_str());
            return std::nullopt;
        case OpenedLink::Where::Nowhere:
            return std::nullopt;
        }
        return std::nullopt;
    }

  private:
    // Why the download may not go ahead, or nothing. A page outside the access list may have been
    // reached in the window; it may not fill the user's Downloads folder by itself, only when the
    // user clicked or pressed a key for it.
    static std::optional<std::string> refused(shell::Shell& app, const shell::DownloadStart& start) {
        if (start.user_initiated)
            return std::nullopt;
        if (!start.window.empty() &&
            config::page_on_access_list(config::program_config(app), start.window, start.page))
            return std::nullopt;
        return "started without a click or key by a page outside the access list (" +
               (start.page.url.empty() ? std::string("no page") : start.page.url) + ")";
    }

    struct Entry {
        std::filesystem::path folder;
        std::string name;
        std::filesystem::path partial;
    };

    static void tell(shell::Shell& app, uint64_t id, const std::string& title, const std::string& body,
                     const std::optional<std::filesystem::path>& file) {
        shell::NotificationRecord record;
        record.id = notification_numeric_id("varnok-download-" + std::to_string(id));
        record.title = title;
        record.body = body;
        if (file)
            record.extra[kFileKey] = file->string();
        // Never waited for: this runs on the main thread, which must keep answering the page while
        // the desktop is slow to take the notice.
        app.notifications().post(record, [](const Status<>& posted) {
            if (!posted)
                std::fprintf(stderr, "cannot post the download notice: %s\n", posted.error().c_str());
        });
    }

    // Listener thread: the file is shown from the main thread, as every other opener call. Only
    // shown: opening it would run whatever the page sent with the handler its name picks.
    static void show_clicked_file(shell::Shell app, const shell::Json& event) {
        const shell::Json* extra = tapped_extra(event);
        if (!extra)
            return;
        auto file = extra->find(kFileKey);
        if (file == extra->end() || !file->is_string())
            return;
        std::filesystem::path path = file->get<std::string>();
        app.run_on_main([weak = app.weak(), path] {
            if (auto app = weak.lock())
                app->opener().show_in_folder(path);
        });
    }

    std::map<uint64_t, Entry> m_downloads;  // main thread
    uint64_t m_next_unstarted = UINT64_MAX; // notice ids apart from the backend's download ids
};

} // namespace

std::unique_ptr<shell::Service> make_web_view_policy() {
    return std::make_unique<WebViewPolicyService>();
}

} // namespace varnok::downloads
