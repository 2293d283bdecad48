/*
 * Checks what the page sends before it reaches the desktop: an address to open outside the
 * program, or a notification to post. Both bodies hand config::service_domain() to their link
 * checks. Opening answers through its return value; the notification settles the reply it was
 * given, at once on bad input, otherwise from the post's callback.
 */
#include "app/commands.h"
#include "config/config.h"
#include "desktop_error.h"
#include "links/links.h"

namespace varnok {

namespace {

// Invalid leaves the switch and shares the last return, so a value outside both cases would also
// end as the invalid-address error.
DesktopError refusal_error(OutsideUrlRefusal refusal) {
    switch (refusal) {
    case OutsideUrlRefusal::Unsupported:
        return DesktopError::unsupported_url();
    case OutsideUrlRefusal::Invalid:
        break;
    }
    return DesktopError::invalid_url();
}

} // namespace

CommandResult open_external_url(shell::Shell& app, const std::string& url) {
    auto checked = check_outside_url(url, config::service_domain());
    if (!checked)
        return CommandResult::failure(refusal_error(checked.error()).text());
    // The parser's normalised form is what is opened, not the text that came in.
    if (!app.opener().open_url(checked->serialize()))
        return CommandResult::failure(DesktopError::open_failed().text());
    return Json(nullptr);
}

void show_native_notification(shell::Shell& app, const NativeNotificationRequest& request,
                              shell::Reply reply) {
    std::string title = clean_notification_text(request.title, 120);
    std::string body = clean_notification_text(request.body, 260);
    std::string link = "/pishkhan/notifications";
    // A link that yields no in-app path does not fail the call; the notification keeps the default
    // page.
    if (request.link)
        if (auto path = to_in_app_path(*request.link, config::service_domain()))
            link = *path;
    // Title and body are tested after cleaning, so text that cleans to nothing is refused too. The
    // id is cleaned for this test alone and goes on unchanged below.
    if (title.empty() || body.empty() || clean_notification_text(request.notification_id, SIZE_MAX).empty()) {
        reply.reject(DesktopError::invalid_notification().text());
        return;
    }

    shell::NotificationRecord record;
    record.id = notification_numeric_id(request.notification_id);
    record.title = std::move(title);
    record.body = std::move(body);
    record.extra["varnok_link"] = link;
    record.extra["varnok_notification_id"] = request.notification_id;
    // Answered when the desktop has answered: a slow notification server holds this call only.
    app.notifications().post(record, [reply](const Status<>& posted) mutable {
        if (posted)
            reply.resolve(nullptr);
        else
            reply.reject("نمایش اعلان ممکن نشد: " + posted.error());
    });
}

} // namespace varnok
