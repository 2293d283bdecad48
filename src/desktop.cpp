/*
 * Carries the desktop's settings over to the toolkit. A colour scheme becomes an optional dark
 * flag, and the user's locales become an ordered list of dictionary names without repeats.
 * follow_desktop joins both to the shell: the scheme through a watcher, the spelling list once, at
 * the call.
 */
#include "desktop.h"

#include <algorithm>

namespace varnok {

namespace {

// The service is Persian with English beside it; the dictionaries the Debian package recommends.
constexpr const char* kServiceLanguages[] = {"fa_IR", "en_US"};

// "fa_IR" gives "fa"; a name without any of the separators comes back whole.
std::string language_of(const std::string& locale) {
    return locale.substr(0, locale.find_first_of("_.@"));
}

} // namespace

std::optional<bool> prefer_dark_for(shell::ColorScheme scheme) {
    switch (scheme) {
    case shell::ColorScheme::PreferDark:
        return true;
    case shell::ColorScheme::PreferLight:
        return false;
    case shell::ColorScheme::NoPreference:
        break;
    }
    return std::nullopt;
}

std::vector<std::string> spelling_languages_for(const std::vector<std::string>& user_languages) {
    std::vector<std::string> candidates;
    for (const auto& language : user_languages) {
        // Encoding and modifier are no part of a dictionary's name.
        std::string name = language.substr(0, language.find_first_of(".@"));
        if (!name.empty() && name != "C" && name != "POSIX")
            candidates.push_back(std::move(name));
    }
    candidates.insert(candidates.end(), std::begin(kServiceLanguages), std::end(kServiceLanguages));

    std::vector<std::string> chosen;
    for (auto& name : candidates) {
        if (std::find(chosen.begin(), chosen.end(), name) != chosen.end())
            continue;
        const bool bare = name.find('_') == std::string::npos;
        // Only names already chosen are compared, so order matters: "de_DE", "de" keeps just
        // "de_DE", while "de", "de_DE" keeps both.
        if (bare && std::any_of(chosen.begin(), chosen.end(),
                                [&](const std::string& c) { return language_of(c) == name; }))
            continue;
        chosen.push_back(std::move(name));
    }
    return chosen;
}

// The watcher holds a weak handle, so it does nothing once the shell is gone.
void follow_desktop(shell::Shell& app) {
    app.desktop().watch_color_scheme([weak = app.weak()](shell::ColorScheme scheme) {
        if (auto app = weak.lock())
            app->desktop().set_prefer_dark(prefer_dark_for(scheme));
    });
    (void)app.desktop().set_spelling_languages(spelling_languages_for(app.desktop().user_languages()));
}

} // namespace varnok
