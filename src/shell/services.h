#pragma once

// The platform services the shell offers the program (notifications, the opener, the tray, the
// desktop), and the interface of a service the program installs on the builder.

#include "result.h"
#include "shell/json.h"
#include "shell/shell_config.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::shell {

class Shell;
class Window;
struct RunEvent;

// A notification as the program posts it: numeric id, title, body and an ordered map of extra entries.
struct NotificationRecord {
    int32_t id = 0;
    std::string title;
    std::string body;
    Json extra = Json::object();
};

// An activation event as the service hands it to listeners:
// {"actionId": "...", "inputValue": null | "...", "notification": {"id":…, "title":…, "body":…, "extra":
// {…}}}
using ActivationListener = std::function<void(const Json& event)>;

class NotificationService {
  public:
    using PostDone = std::function<void(const Status<>& outcome)>;

    virtual ~NotificationService() = default;
    // Starts the post and returns at once; `done` gets the outcome exactly once, on a thread of the
    // service, when the desktop has answered or the service gave up waiting. The error carries the
    // service's own description. Any thread.
    virtual void post(const NotificationRecord& record, PostDone done) = 0;
    // Listeners are called on a worker thread of the service, for the rest of the run.
    virtual void add_activation_listener(ActivationListener listener) = 0;
};

class OpenerService {
  public:
    virtual ~OpenerService() = default;
    // Opens the address with the system's default handler for its scheme; does not wait for it.
    virtual Status<> open_url(const std::string& url) = 0;
    // Shows the file, selected, in its folder in the desktop's file manager, or opens the folder
    // where no file manager takes the request; never opens the file itself. Returns at once; a
    // failure is written to standard error. Main thread.
    virtual void show_in_folder(const std::filesystem::path& file) = 0;
};

struct MenuItemSpec {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<bool> checked; // set for a check item
};

// A tray menu item. The rules of a check mark are kept here once; a backend shows the mark.
class MenuItem {
  public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    // Sets a check item's mark; fails for an item without one. Any thread.
    Status<> set_checked(bool checked);
    // What a menu does to a check item when it is clicked: the mark flips, which the program does not
    // see as a request. Nothing for another item. Main thread.
    void flip_if_check();

  protected:
    virtual bool is_check() const = 0;
    virtual bool shown_mark() const = 0; // main thread
    // `requested`: the program asked for it (any thread); otherwise the menu's own flip (main thread).
    virtual void show_mark(bool checked, bool requested) = 0;
};

// A click on the tray icon, the one pointer event a tray host reports.
struct TrayPointerEvent {
    std::string button; // "left", "right", "middle"
};

struct TraySpec {
    std::optional<Rgba32> icon;
    std::vector<std::shared_ptr<MenuItem>> menu;
    std::function<void(Shell&, const std::string& item_id)> on_menu_event;
    std::function<void(Shell&, const TrayPointerEvent&)> on_icon_event;
};

class TrayService {
  public:
    virtual ~TrayService() = default;
    virtual Result<std::shared_ptr<MenuItem>> create_item(const MenuItemSpec& spec) = 0;
    // The tray keeps the icon and its menu alive until the program ends.
    virtual Status<> create_tray(TraySpec spec) = 0;
    // Whether the desktop has a host that shows tray icons now; false until the backend knows. Any
    // thread.
    virtual bool host_present() const = 0;
};

// The desktop's colour preference, as desktops publish it.
enum class ColorScheme { NoPreference, PreferDark, PreferLight };

// What the desktop around the program offers and asks: its colour preference and the languages of
// its user. Main thread.
class DesktopService {
  public:
    virtual ~DesktopService() = default;
    // Calls the listener on the main thread with the desktop's colour scheme once it is known, then on
    // every change; never when the desktop publishes none.
    virtual void watch_color_scheme(std::function<void(ColorScheme)> listener) = 0;
    // The toolkit's dark preference, which the pages' prefers-color-scheme follows; nothing gives the
    // toolkit its own setting back.
    virtual void set_prefer_dark(std::optional<bool> dark) = 0;
    // The user's languages, most wanted first, as locale names without encoding ("fa_IR", "en", "C").
    virtual std::vector<std::string> user_languages() const = 0;
    // Checks the spelling of the pages' text fields in those of the languages (locale names) whose
    // dictionaries are installed, and returns the languages it will check: a backend may load the
    // dictionaries only once the user edits text, so it may not know yet which are installed. None
    // turns it off.
    virtual std::vector<std::string> set_spelling_languages(const std::vector<std::string>& languages) = 0;
};

// A service installed on the builder. Each hook runs on the main thread.
class Service {
  public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    // Runs while the shell is built, in installation order. An error fails the build.
    virtual Status<> start(Shell& app) = 0;
    virtual void window_created(Shell&, Window&) {}
    virtual void run_event(Shell&, const RunEvent&) {}
    // The service's exit handling, before the process ends.
    virtual void exit(Shell&) {}
    // Script the service puts into every page of the main window, at document start.
    virtual std::string page_script() const { return {}; }
};

} // namespace varnok::shell
