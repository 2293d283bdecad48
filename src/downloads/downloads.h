#pragma once

// Where downloaded files go and how the user hears of them: the file names, the folder, the
// partial file and the final move, and the service the backend consults for each download.

#include "result.h"
#include "shell/web_view.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::downloads {

// A name the file may take in the Downloads folder: the last part of the suggestion (no folders),
// valid UTF-8 without control characters or bidirectional and other invisible format marks (the
// zero-width non-joiner of Persian words excepted), without leading dots or spaces and trailing dots or
// spaces, at most 200 bytes with its extension kept; "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// The n-th alternative of a name: "report.csv", 1 → "report (1).csv". A compound ".tar.*" extension
// stays together; n == 0 is the name itself.
std::string numbered_name(std::string_view name, unsigned n);

// The desktop's Downloads folder when the user's settings name one, otherwise ~/Downloads.
std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& platform_folder,
                                       const std::filesystem::path& home);

// A file: URL for an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_url(const std::filesystem::path& path);

// Creates the folder if missing, then a new empty "<name>.part" in it (numbered like the final
// name when taken), so that a partial file never carries a final name.
Result<std::filesystem::path> create_partial(const std::filesystem::path& folder, const std::string& name);

// Moves the finished partial file to the first free name among `name`, "name (1)", …; never
// replaces a file. Returns the final path.
Result<std::filesystem::path> settle(const std::filesystem::path& partial,
                                     const std::filesystem::path& folder, const std::string& name);

// The notification texts.
std::string finished_title();
std::string failed_title();

// The program's WebViewPolicy: downloads as above, told through the notification service with a
// click that opens the file through the opener service; links from the context menu through the
// link rules.
std::unique_ptr<shell::Service> make_web_view_policy();

} // namespace varnok::downloads
