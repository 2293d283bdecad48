#pragma once

// The program as a citizen of the desktop around it: it takes the desktop's colour preference and
// checks spelling in the user's languages.

#include "shell/shell.h"

#include <optional>
#include <string>
#include <vector>

namespace varnok {

// The toolkit's dark preference for the desktop's colour scheme; with no preference the toolkit
// keeps its own setting.
std::optional<bool> prefer_dark_for(shell::ColorScheme scheme);

// The spelling languages to ask for, in order: the user's own, then Persian and English, the
// languages of the service. "C" and "POSIX" name no language; a bare language after a regional form
// of it adds nothing, since a regional dictionary that is missing falls back to the bare one.
std::vector<std::string> spelling_languages_for(const std::vector<std::string>& user_languages);

// Follows the desktop's colour scheme from now on and turns spell checking on. Main thread.
void follow_desktop(shell::Shell& app);

} // namespace varnok
