/*
 * Turns a key chord, a zoom level or a context menu action name into a decision, and leaves acting
 * on it to the caller. The functions keep nothing between calls and need no order, so the caller
 * holds the current zoom level and passes it in. Inside each one the order of the tests matters,
 * because the first match returns.
 */
#include "shell/web_view.h"

#include <array>
#include <cmath>

namespace varnok::shell {

// Key names are compared exactly, so letters are listed in both cases: Shift or Caps Lock changes
// the keysym from "q" to "Q".
std::optional<ViewCommand> view_shortcut(const KeyChord& chord) {
    const auto key = chord.key;
    if (chord.alt || chord.super)
        return std::nullopt;
    if (!chord.ctrl) {
        if (key == "F5" && !chord.shift)
            return ViewCommand::Reload;
        return std::nullopt;
    }
    // "+" sits on the "=" key with shift on most layouts, so shift is allowed for the zoom keys.
    if (key == "equal" || key == "plus" || key == "KP_Add")
        return ViewCommand::ZoomIn;
    // "underscore" is what the minus key gives with Shift on many layouts.
    if (key == "minus" || key == "underscore" || key == "KP_Subtract")
        return ViewCommand::ZoomOut;
    // The keypad's 0 key reports "KP_Insert" while Num Lock is off.
    if (key == "0" || key == "KP_0" || key == "KP_Insert")
        return ViewCommand::ZoomReset;
    // Must stay above the Shift test and the plain "r" test below: Ctrl+Shift+R would otherwise
    // give nothing. Ctrl+F5 lands here with or without Shift.
    if (key == "F5" || ((key == "r" || key == "R") && chord.shift))
        return ViewCommand::ReloadBypassingCache;
    // From here on Shift rules a chord out, so Ctrl+Shift+Q does not quit.
    if (chord.shift)
        return std::nullopt;
    if (key == "q" || key == "Q")
        return ViewCommand::Quit;
    if (key == "r" || key == "R")
        return ViewCommand::Reload;
    return std::nullopt;
}

double next_zoom_level(double current, int direction) {
    // Must stay in ascending order: both scans take their first match as the nearest step.
    static constexpr std::array<double, 13> kSteps{0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                   1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    // Catches NaN, infinities, zero and negative levels before any comparison, even when
    // `direction` is 0.
    if (!std::isfinite(current) || current <= 0)
        return 1.0;
    // Absorbs rounding in a level read back. At 1.0999999, zooming in would otherwise pick 1.1 and
    // change nothing visible; with the slack it goes on to 1.25.
    constexpr double kSlack = 0.001;
    if (direction > 0) {
        for (double step : kSteps)
            if (step > current + kSlack)
                return step;
        return kSteps.back();
    }
    if (direction < 0) {
        // Scans from the largest step down: 1.05 gives 1.0, and 1.1 also gives 1.0, since 1.1 is
        // not below 1.099.
        for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it)
            if (*it < current - kSlack)
                return *it;
        return kSteps.front();
    }
    // Direction 0 returns the level as it is, without moving it to a step.
    return current;
}

MenuEntryFate context_menu_fate(std::string_view action, bool dev_build) {
    // Editing, copying, spelling and media controls work in one window as anywhere.
    static constexpr std::array<std::string_view, 31> kKept{"separator",
                                                            "cut",
                                                            "copy",
                                                            "paste",
                                                            "paste-as-plain-text",
                                                            "delete",
                                                            "select-all",
                                                            "insert-emoji",
                                                            "input-methods",
                                                            "unicode",
                                                            "copy-link",
                                                            "copy-image",
                                                            "copy-image-url",
                                                            "copy-video-link",
                                                            "copy-audio-link",
                                                            "spelling-guess",
                                                            "no-guesses-found",
                                                            "ignore-spelling",
                                                            "learn-spelling",
                                                            "ignore-grammar",
                                                            "font-menu",
                                                            "bold",
                                                            "italic",
                                                            "underline",
                                                            "outline",
                                                            "media-play",
                                                            "media-pause",
                                                            "media-mute",
                                                            "media-controls",
                                                            "media-loop",
                                                            "video-fullscreen"};
    // The array's declared size must equal the number of names: a larger one leaves empty entries
    // at the end, and an empty action would then be kept.
    for (auto kept : kKept)
        if (action == kept)
            return MenuEntryFate::Keep;
    // Reloading from the menu is harmless; kept as browsers do.
    if (action == "reload")
        return MenuEntryFate::Keep;
    // Only this exact name matches; a longer one that starts with it falls through to Drop.
    if (action == "open-link")
        return MenuEntryFate::OpenByLinkRules;
    if (action == "inspect-element")
        return dev_build ? MenuEntryFate::Keep : MenuEntryFate::Drop;
    // New windows, saving to disk, history and stop, media controls and anything unknown.
    return MenuEntryFate::Drop;
}

} // namespace varnok::shell
