#pragma once

#include "result.h"
#include "update/date_time.h"
#include "update/install.h"
#include "update/version.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::update {

// Names that describe this machine to the update server.
inline constexpr std::string_view kOsName = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#elif defined(__arm__)
inline constexpr std::string_view kArchName = "arm";
#elif defined(__i386__)
inline constexpr std::string_view kArchName = "x86";
#else
#error "unsupported architecture for updates"
#endif
// The program is installed as one self-contained folder.
inline constexpr std::string_view kBundleKind = "app";

// What a server may make the updater hold or wait for. A manifest is a few hundred bytes and an archive
// some tens of megabytes; anyone holding a certificate for the feed's hosts could otherwise fill the
// user's memory or keep a check or install waiting for good.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t(1) << 20;
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t(1) << 30;
// A whole check, every endpoint tried included.
inline constexpr std::chrono::seconds kCheckDeadline{60};
// A download whose average rate since its request began is below 2 KiB/s (16 kbit/s) fails once the first
// minute is over. The slowest mobile data still in use (GPRS) carries several times that, and the minute
// covers a slow connection's set-up; a server that trickles a byte at a time is cut off.
inline constexpr std::uint64_t kMinDownloadRate = 2048;
inline constexpr std::chrono::seconds kDownloadGrace{60};

struct UpdateLimits {
    std::uint64_t max_manifest_bytes = kMaxManifestBytes;
    std::uint64_t max_archive_bytes = kMaxDownloadBytes;
    std::chrono::steady_clock::duration check_deadline = kCheckDeadline;
    std::uint64_t min_download_rate = kMinDownloadRate;
    std::chrono::steady_clock::duration download_grace = kDownloadGrace;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // Base64 of the two-line minisign public-key file.
    std::string pubkey;
    // Development builds only: an extra CA file trusted besides the system store.
    std::string ca_file;
    // How long a request may go without receiving anything before it fails.
    std::chrono::seconds stall_timeout = std::chrono::seconds(30);
    // A second key, trusted like the first while the signing key is being replaced; empty: none.
    std::string next_pubkey;
    // The product's limits; only tests set smaller ones (the updater process's request carries none).
    UpdateLimits limits;
};

// An update that the check found.
struct FoundUpdate {
    Version current_version;
    Version version;
    std::optional<std::string> notes;
    std::optional<OffsetDateTime> date;
    std::string target;
    std::string download_url;
    std::string signature;
};

// Called with each body chunk's length and the announced total length, if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using DownloadedCallback = std::function<void()>;

class Updater {
  public:
    static Result<Updater> create(UpdaterSettings settings, Version current_version);

    // Fetches the manifest anew: a failure text, no update, or the update for this machine. Ends within
    // the check's deadline, all endpoints together.
    Result<std::optional<FoundUpdate>> check() const;

    // Downloads the archive into memory (no more than its cap and its announced length), verifies its
    // signature and installs it over `bundle_root` (whose own failure, such as a program not run from an
    // installed bundle, is reported at that step).
    Status<> download_and_install(const FoundUpdate& update, const ChunkCallback& on_chunk,
                                  const DownloadedCallback& on_downloaded,
                                  const Result<std::filesystem::path>& bundle_root,
                                  const InstallOptions& options = {}) const;

    const UpdaterSettings& settings() const { return m_settings; }

  private:
    Updater(UpdaterSettings settings, Version current_version)
        : m_settings(std::move(settings)), m_current_version(std::move(current_version)) {}

    UpdaterSettings m_settings;
    Version m_current_version;
};

// The one rule for update endpoints, judged where the program starts and where an updater is made:
// every endpoint uses https (the scheme in any case, as URLs allow).
Status<> check_endpoints_secure(const std::vector<std::string>& endpoints);

// Fills the endpoint's placeholders ({{current_version}}, {{target}}, {{arch}}, {{bundle_type}}, also in
// their percent-encoded form) with this machine's values.
std::string render_endpoint(std::string_view endpoint, const Version& current_version);

// The reply of an update check: all five members in order, absent values as null.
nlohmann::ordered_json summary_value(const FoundUpdate& update);
// The same, as compact JSON text.
std::string summary_json(const FoundUpdate& update);

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

} // namespace varnok::update
