#pragma once

#include "result.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // From the updater setting: Base64 of the two-line public-key file.
    static Result<PublicKey> decode(std::string_view base64_text);
};

struct Signature {
    bool prehashed = false; // "ED": the signature covers the BLAKE2b-512 digest of the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // From the manifest: Base64 of the four-line signature file.
    static Result<Signature> decode(std::string_view base64_text);

    // The version named by the trusted comment's first "version:" field, as written.
    std::optional<std::string> signed_version() const;
};

// The keys a build trusts: the first always, the second when it is not empty.
Result<std::vector<PublicKey>> decode_keys(std::string_view pubkey, std::string_view next_pubkey);

// The key that made `signature`, by its key id, among the keys a build trusts (more than one while a
// signing key is being replaced). None matching gives the first, so that verifying with it reports the
// signature as made with a different key.
const PublicKey& key_for(const std::vector<PublicKey>& keys, const Signature& signature);

// Verifies data as it streams in; the digest for "ED" signatures is computed chunk by chunk so that the
// check after the last byte costs the same whatever the size.
class Verifier {
  public:
    Verifier(PublicKey key, Signature signature);

    void update(std::string_view chunk);
    // `whole` is the complete data, needed only by the legacy "Ed" form.
    Status<> finish(std::string_view whole);

  private:
    PublicKey m_key;
    Signature m_signature;
    crypto_generichash_state m_hash;
};

// The signed version must name the published one (when the signature names a version at all).
Status<> check_signed_version(const Signature& signature, std::string_view published_version);

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

} // namespace varnok::update
