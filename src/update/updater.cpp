/*
 * Asks each configured endpoint in turn for a release manifest, stops at the first usable answer
 * and turns a newer release into a FoundUpdate. That value later drives the download, in which
 * each chunk passes through the size limit, the progress callback and the verifier before it joins
 * an in-memory archive. The install starts only after the signature and the signed version have
 * both been accepted. Errors travel as Result or Status values, and callbacks record why they
 * stopped a transfer in local variables that are read once the request returns.
 */
#include "update/updater.h"

#include "support/fault_point.h"
#include "update/http.h"
#include "update/manifest.h"
#include "update/minisign.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <new>

namespace varnok::update {
namespace fs = std::filesystem;
namespace {

// The archive stays in memory from the first chunk to the end of the install. A malloc'd block grows
// with realloc, which for large blocks remaps pages instead of copying them, so growing never holds two
// copies of the archive at once.
class ArchiveBuffer {
  public:
    ArchiveBuffer() = default;
    ArchiveBuffer(const ArchiveBuffer&) = delete;
    ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;
    ~ArchiveBuffer() { std::free(m_data); }

    // A failed realloc leaves the old block untouched, so m_data is replaced only after success.
    // The bytes held so far stay valid and the destructor still frees them.
    bool reserve(std::size_t capacity) {
        if (capacity <= m_capacity)
            return true;
        void* grown = std::realloc(m_data, capacity);
        if (!grown)
            return false;
        m_data = static_cast<char*>(grown);
        m_capacity = capacity;
        return true;
    }
    bool append(std::string_view chunk) {
        // Growing by half plus 64 KiB keeps reallocations few when no length was announced. From
        // empty, a 16384-byte chunk gives a capacity of 65536, and the next growth gives 65536 +
        // 32768 + 65536 = 163840. A single larger chunk gets exactly the room it needs.
        if (m_size + chunk.size() > m_capacity &&
            !reserve(std::max(m_size + chunk.size(), m_capacity + m_capacity / 2 + 65536)))
            return false;
        std::memcpy(m_data + m_size, chunk.data(), chunk.size());
        m_size += chunk.size();
        return true;
    }
    // The view points into the block, so an append that grows the buffer invalidates it.
    std::string_view view() const { return {m_data, m_size}; }

  private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Bytes 0x00-0x1F, 0x7F, "+" and every byte from 0x80 become "%XX".
std::string percent_encode_version(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would be negative
    // and index before the start of hex. "1.4.0+2" becomes "1.4.0%2B2".
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '+' || c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The search resumes after the inserted text, so a value that contains its own placeholder is not
// expanded again. `from` must not be empty, since an empty string matches at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One manifest request: no response, a status outside 2xx, 204, or a body.
struct ManifestResponse {
    long status = 0;
    std::string body;
};

} // namespace

// The constructor is private, so the endpoint checks here come before any use of an Updater.
Result<Updater> Updater::create(UpdaterSettings settings, Version current_version) {
    if (settings.endpoints.empty())
        return Result<Updater>::failure(std::string(kNoEndpoints));
    if (auto secure = check_endpoints_secure(settings.endpoints); !secure)
        return Result<Updater>::failure(secure.error());
    return Updater(std::move(settings), std::move(current_version));
}

// On x86_64 with version 1.4.0+2, "{{target}}-{{arch}}/{{current_version}}" becomes
// "linux-x86_64/1.4.0%2B2". The percent-encoded placeholders match only with upper-case hex
// digits, and unknown placeholders stay as they are.
std::string render_endpoint(std::string_view endpoint, const Version& current_version) {
    std::string version = percent_encode_version(current_version.to_string());
    std::string url(endpoint);
    replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(url, "%7B%7Btarget%7D%7D", kOsName);
    replace_all(url, "%7B%7Barch%7D%7D", kArchName);
    replace_all(url, "%7B%7Bbundle_type%7D%7D", kBundleKind);
    replace_all(url, "{{current_version}}", version);
    replace_all(url, "{{target}}", kOsName);
    replace_all(url, "{{arch}}", kArchName);
    replace_all(url, "{{bundle_type}}", kBundleKind);
    return url;
}

Result<std::optional<FoundUpdate>> Updater::check() const {
    using CheckResult = Result<std::optional<FoundUpdate>>;
    std::optional<std::string> last_failure;
    std::optional<Manifest> manifest;
    // Taken once before the loop, so time spent on a slow endpoint is lost to those after it.
    const HttpRequest::Deadline deadline{std::chrono::steady_clock::now() + m_settings.limits.check_deadline,
                                         m_settings.limits.check_deadline};
    for (const auto& endpoint : m_settings.endpoints) {
        std::string url = render_endpoint(endpoint, m_current_version);
        if (auto valid = check_url(url); !valid) {
            last_failure = valid.error();
            continue;
        }
        ManifestResponse response;
        bool too_large = false;
        HttpRequest request{url, "application/json", m_settings.ca_file, m_settings.stall_timeout};
        request.deadline = deadline;
        auto head = http_get(
            request,
            [&](const HttpHead& h) {
                response.status = h.status;
                if (h.content_length && *h.content_length > m_settings.limits.max_manifest_bytes)
                    too_large = true;
                return !too_large && h.status >= 200 && h.status <= 299 && h.status != 204;
            },
            [&](std::string_view chunk) {
                // Counted as the bytes arrive because the server may announce no length. A body of
                // exactly the limit passes; with the default of 1048576, a 600-byte chunk after
                // 1048000 bytes is refused before it is stored.
                if (response.body.size() + chunk.size() > m_settings.limits.max_manifest_bytes) {
                    too_large = true;
                    return false;
                }
                response.body.append(chunk);
                return true;
            });
        if (!head) {
            last_failure = head.error();
            continue;
        }
        // Nothing that large is a release's manifest.
        if (too_large) {
            last_failure = std::string(kNoValidRelease);
            continue;
        }
        // Such a status records no failure of its own. If the first endpoint could not be reached
        // and the second answers 404, the first one's error is reported; a 404 alone ends in
        // kNoValidRelease.
        if (response.status < 200 || response.status > 299)
            continue;
        // This ends the whole check as "no update", even when an earlier endpoint failed.
        if (response.status == 204)
            return std::optional<FoundUpdate>();
        auto decoded = decode_manifest(response.body);
        if (!decoded) {
            last_failure = decoded.error();
            continue;
        }
        // Without the reset, an earlier endpoint's failure would still fail the check below
        // although this manifest is good.
        last_failure.reset();
        manifest = std::move(*decoded);
        break;
    }
    if (last_failure)
        return CheckResult::failure(*last_failure);
    if (!manifest)
        return CheckResult::failure(std::string(kNoValidRelease));

    // The entry for this machine is required even when the version is not newer.
    auto entry = select_platform(*manifest, kOsName, kArchName, kBundleKind);
    if (!entry)
        return CheckResult::failure(entry.error());
    // An equal or older release counts as no update, so the check never offers a downgrade.
    if (compare(manifest->version, m_current_version) <= 0)
        return std::optional<FoundUpdate>();
    return std::optional<FoundUpdate>(FoundUpdate{m_current_version, manifest->version, manifest->notes,
                                                  manifest->pub_date, std::string(kOsName), entry->url,
                                                  entry->signature});
}

Status<> Updater::download_and_install(const FoundUpdate& update, const ChunkCallback& on_chunk,
                                       const DownloadedCallback& on_downloaded,
                                       const Result<fs::path>& bundle_root,
                                       const InstallOptions& options) const {
    // Read the key and signature first so that an "ED" digest can be computed as the bytes arrive;
    // their failures are reported only once the download is complete.
    auto keys = decode_keys(m_settings.pubkey, m_settings.next_pubkey);
    auto signature = Signature::decode(update.signature);
    std::optional<Verifier> verifier;
    if (keys && signature)
        verifier.emplace(key_for(*keys, *signature), *signature);

    ArchiveBuffer archive;
    std::optional<std::uint64_t> total;
    long status = 0;
    bool out_of_memory = false;
    // The most the archive may hold: the cap, and never more than the server announced.
    std::optional<std::uint64_t> too_large;
    const std::uint64_t cap = m_settings.limits.max_archive_bytes;
    HttpRequest request{update.download_url, "application/octet-stream", m_settings.ca_file,
                        m_settings.stall_timeout};
    request.min_average_rate = m_settings.limits.min_download_rate;
    request.rate_grace = m_settings.limits.download_grace;
    auto head = http_get(
        request,
        [&](const HttpHead& h) {
            status = h.status;
            total = h.content_length;
            if (status < 200 || status > 299)
                return false;
            if (total && *total > cap) {
                too_large = cap;
                return false;
            }
            // The result can be ignored: if this fails, append still grows the buffer as needed
            // and reports its own failure.
            if (total)
                archive.reserve(static_cast<std::size_t>(*total));
            return true;
        },
        [&](std::string_view chunk) {
            // With 1000 bytes announced and 900 held, a 200-byte chunk is refused before the
            // callback or the verifier sees it.
            std::uint64_t limit = total ? *total : cap;
            if (archive.view().size() + chunk.size() > limit) {
                too_large = limit;
                return false;
            }
            if (on_chunk)
                on_chunk(chunk.size(), total);
            if (verifier)
                verifier->update(chunk);
            if (!archive.append(chunk))
                out_of_memory = true;
            // True from the chunk that reaches half the announced length (500 of 1000 bytes)
            // onwards, and never without an announced length.
            if (total && archive.view().size() * 2 >= *total)
                VARNOK_FAULT_POINT("download");
            return !out_of_memory;
        });
    if (!head)
        return Status<>::failure(head.error());
    if (too_large)
        return Status<>::failure("the update archive is larger than " + std::to_string(*too_large) +
                                 " bytes: " + update.download_url);
    if (status < 200 || status > 299)
        return Status<>::failure("Download request failed with status: " + status_text(status));
    if (out_of_memory)
        return Status<>::failure("the update archive does not fit in memory");
    // Nothing has been verified yet at this point, so the callback means only that the transfer is
    // complete.
    if (on_downloaded)
        on_downloaded();

    if (!keys)
        return Status<>::failure(keys.error());
    if (!signature)
        return Status<>::failure(signature.error());
    VARNOK_FAULT_POINT("verification");
    // The verifier exists here because both decode failures have already returned above.
    if (auto verified = verifier->finish(archive.view()); !verified)
        return verified;
    std::string published = update.version.to_string();
    // As the privileged helper does: without a signed version, any genuine archive could be announced as
    // any version (and recorded as such for its trial).
    if (!signature->signed_version())
        return Status<>::failure(std::string(kNoSignedVersion));
    // The version inside the signature must agree with the manifest's, which is also the one
    // handed to the install.
    if (auto signed_version = check_signed_version(*signature, published); !signed_version)
        return signed_version;

    if (!bundle_root)
        return Status<>::failure(bundle_root.error());
    InstallOptions install_options = options;
    // A version set by the caller wins; otherwise the running one is taken as installed.
    if (install_options.installed_version.empty())
        install_options.installed_version = m_current_version.to_string();
    return install_archive(archive.view(), *bundle_root, {update.signature, published}, install_options);
}

// The download URL and signature are left out of the reply. A default-constructed json value is
// null, which keeps the "notes" and "date" keys present when there is no value.
nlohmann::ordered_json summary_value(const FoundUpdate& update) {
    nlohmann::ordered_json summary;
    summary["currentVersion"] = update.current_version.to_string();
    summary["version"] = update.version.to_string();
    summary["notes"] = update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json();
    summary["date"] =
        update.date ? nlohmann::ordered_json(update.date->to_display_string()) : nlohmann::ordered_json();
    summary["target"] = update.target;
    return summary;
}

std::string summary_json(const FoundUpdate& update) {
    // The replace handler substitutes invalid UTF-8, for example in the notes, where the default
    // one would throw. An indent of -1 gives the compact form.
    return summary_value(update).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace varnok::update
