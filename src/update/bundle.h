#pragma once

// The bundle an update replaces as a whole: the folder with bin/, libexec/ and share/ that packaging
// makes, marked as ours, and how the installed one is found from the running program.

#include "result.h"

#include <filesystem>
#include <string_view>

namespace varnok::update {

// The marker packaging and install() put into every bundle, relative to its root, and its exact content.
inline constexpr std::string_view kBundleMarker = "share/varnok-desktop/bundle";
inline constexpr std::string_view kBundleMarkerContent = "varnok-desktop bundle 1\n";
// What the user install script wrote outside the bundle, for the uninstall script. An update carries it
// into the new bundle, or the updated copy could no longer be removed cleanly.
inline constexpr std::string_view kInstallRecord = "share/varnok-desktop/installed";
// A system package's copy carries this: its package manager replaces it, never the program itself.
inline constexpr std::string_view kPackageManagedMarker = "share/varnok-desktop/package-managed";

// The bundle holds the package-managed marker (as a file of any content).
bool is_package_managed(const std::filesystem::path& bundle_root);

// The bundle folder from the running executable's real path: <bundle>/bin/<program> -> <bundle>, and only
// when that folder is provably ours (see check_bundle_root): an update replaces the whole folder.
Result<std::filesystem::path> find_bundle_root(const std::filesystem::path& executable);

// A folder is a bundle an update may replace when it carries the marker, holds nothing but the bundle's
// own layout (bin/, libexec/, share/ with our entries, and the install and uninstall scripts) and is
// none of the system's shared prefixes.
Status<> check_bundle_root(const std::filesystem::path& root);

// The privileged helper's bundle: <bundle>/libexec/<helper> -> <bundle>, checked like find_bundle_root.
Result<std::filesystem::path> helper_bundle_root(const std::filesystem::path& helper);

// The install record of the old bundle, copied into the new one before the swap. A failure is the
// install's failure: the swap would otherwise leave a copy that uninstall cannot clean up after.
Status<> carry_install_record(const std::filesystem::path& old_bundle,
                              const std::filesystem::path& new_bundle);

// Followed by the folder.
inline constexpr std::string_view kNotOurBundle =
    "پوشه برنامه یک بسته نصب شناخته\u200cشده نیست و به\u200cروزرسانی آن را جایگزین نمی\u200cکند: ";
// Refused before anything is downloaded.
inline constexpr std::string_view kPackageManaged =
    "این نسخه با مدیر بسته\u200cهای سیستم نصب شده است و به\u200cروزرسانی آن هم با همان مدیر بسته\u200cها "
    "انجام می\u200cشود";

} // namespace varnok::update
