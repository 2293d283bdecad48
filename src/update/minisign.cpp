/*
 * Decodes minisign public keys and signatures and checks update data against them with libsodium.
 * Text passes through two layers of Base64: the outer one gives the text lines of a minisign file,
 * the inner one the binary fields on those lines. A caller decodes the keys and the signature,
 * picks the key by its id, feeds a Verifier chunk by chunk and ends with finish. The version check
 * is a separate step on the trusted comment, which finish proves genuine but does not interpret.
 */
#include "update/minisign.h"

#include "update/version.h"

#include <cstring>
#include <mutex>

namespace varnok::update {
namespace {

// Called by the Verifier constructor ahead of its first hash call; call_once lets several threads
// build verifiers at the same moment.
void sodium_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A failure shows later as failed verifications; there is nothing else to do about it here.
        [[maybe_unused]] int ready = sodium_init();
    });
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Room for the full groups of four characters plus a partial one: 56 characters give 14 * 3 +
    // 3 = 45 bytes, enough for the 42 of a key line.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops early at a foreign
    // character, so the end must also be compared with the end of the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The views point into the caller's text, which must outlive them. Empty lines in between are kept
// so that positions hold, but a final line break adds no line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

// Line breaks are not trimmed, so one at the end of a setting makes base64_decode refuse it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

} // namespace

Result<PublicKey> PublicKey::decode(std::string_view base64_text) {
    auto text = base64_decode(trim(base64_text));
    if (!text)
        return Result<PublicKey>::failure(std::string(kInvalidEncoding));
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    // The first line is free text and is not looked at; the key is on the second.
    if (lines.size() < 2)
        return Result<PublicKey>::failure(std::string(kInvalidEncoding));
    auto bin = base64_decode(trim(lines[1]));
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which fixes the offsets 2 and 10
    // below.
    if (!bin || bin->size() != 42)
        return Result<PublicKey>::failure(std::string(kInvalidEncoding));
    if ((*bin)[0] != 'E' || ((*bin)[1] != 'd' && (*bin)[1] != 'D'))
        return Result<PublicKey>::failure(std::string(kUnexpectedAlgorithm));
    PublicKey key;
    std::memcpy(key.key_id.data(), bin->data() + 2, 8);
    std::memcpy(key.key.data(), bin->data() + 10, 32);
    return key;
}

Result<Signature> Signature::decode(std::string_view base64_text) {
    auto text = base64_decode(trim(base64_text));
    if (!text)
        return Result<Signature>::failure(
            "The signature could not be decoded as Base64: it must be the content of the signature file "
            "(.minisig) made when the update archive was signed");
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    // The prefix is checked here because the comment is later cut at its length.
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix))
        return Result<Signature>::failure(std::string(kInvalidEncoding));
    auto bin = base64_decode(trim(lines[1]));
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!bin || bin->size() != 74)
        return Result<Signature>::failure(std::string(kInvalidEncoding));
    Signature sig;
    if ((*bin)[0] == 'E' && (*bin)[1] == 'd')
        sig.prehashed = false;
    else if ((*bin)[0] == 'E' && (*bin)[1] == 'D')
        sig.prehashed = true;
    else
        return Result<Signature>::failure(std::string(kUnsupportedAlgorithm));
    std::memcpy(sig.key_id.data(), bin->data() + 2, 8);
    std::memcpy(sig.signature.data(), bin->data() + 10, 64);
    // Kept untrimmed, as the global signature covers these exact bytes and a lost space would make
    // finish fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != 64)
        return Result<Signature>::failure(std::string(kInvalidEncoding));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

// Walks the tab-separated fields: "timestamp:5\tversion:1.2.0" gives "1.2.0". A field with nothing
// after the colon gives an empty string, not nullopt.
std::optional<std::string> Signature::signed_version() const {
    std::string_view rest = trusted_comment;
    while (true) {
        size_t tab = rest.find('\t');
        std::string_view field = rest.substr(0, tab);
        if (field.starts_with("version:"))
            return std::string(field.substr(8));
        if (tab == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(tab + 1);
    }
}

Result<std::vector<PublicKey>> decode_keys(std::string_view pubkey, std::string_view next_pubkey) {
    std::vector<PublicKey> keys;
    for (std::string_view text : {pubkey, next_pubkey}) {
        // An empty first key is not skipped: it goes to decode and fails there for lack of lines.
        // Success therefore means at least one key, which key_for relies on.
        if (text.empty() && !keys.empty())
            continue;
        auto key = PublicKey::decode(text);
        if (!key)
            return Result<std::vector<PublicKey>>::failure(key.error());
        keys.push_back(*key);
    }
    return keys;
}

// The result refers into `keys`, which must not be empty and must outlive its use.
const PublicKey& key_for(const std::vector<PublicKey>& keys, const Signature& signature) {
    for (const auto& key : keys)
        if (key.key_id == signature.key_id)
            return key;
    return keys.front();
}

Verifier::Verifier(PublicKey key, Signature signature) : m_key(key), m_signature(std::move(signature)) {
    sodium_once();
    // The digest length goes into the hash itself, so it must equal the one finish asks for.
    crypto_generichash_init(&m_hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Chunks must come in order and without gaps. For the legacy form nothing is kept here, and finish
// needs the whole data.
void Verifier::update(std::string_view chunk) {
    if (m_signature.prehashed)
        crypto_generichash_update(&m_hash, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  chunk.size());
}

// To be called once, after the last update, because taking the digest ends the hash state.
Status<> Verifier::finish(std::string_view whole) {
    // Compared first so that a wrong key gets its own message instead of a plain verification
    // failure.
    if (m_signature.key_id != m_key.key_id)
        return Status<>::failure(std::string(kDifferentKey));
    int verified;
    if (m_signature.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&m_hash, digest, sizeof digest);
        verified = crypto_sign_verify_detached(m_signature.signature.data(), digest, sizeof digest,
                                               m_key.key.data());
    } else {
        verified = crypto_sign_verify_detached(m_signature.signature.data(),
                                               reinterpret_cast<const unsigned char*>(whole.data()),
                                               whole.size(), m_key.key.data());
    }
    if (verified != 0)
        return Status<>::failure(std::string(kVerificationFailed));
    // The second signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the comment to this signature. Without this check the version in it could be changed
    // unnoticed.
    std::string global(reinterpret_cast<const char*>(m_signature.signature.data()), 64);
    global += m_signature.trusted_comment;
    if (crypto_sign_verify_detached(m_signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    m_key.key.data()) != 0)
        return Status<>::failure(std::string(kVerificationFailed));
    return success();
}

// Reads the trusted comment, which is proven only once Verifier::finish has succeeded for the same
// signature.
Status<> check_signed_version(const Signature& signature, std::string_view published_version) {
    auto signed_text = signature.signed_version();
    if (!signed_text)
        return success();
    std::string_view a = strip_v_prefix(*signed_text);
    std::string_view b = strip_v_prefix(published_version);
    auto va = Version::parse(a);
    auto vb = Version::parse(b);
    // Compared as versions when both parse, so different spellings of an equal version match; if
    // either does not parse, the texts must be identical.
    bool same = (va && vb) ? *va == *vb : a == b;
    if (same)
        return success();
    return Status<>::failure("The update was signed for version " + *signed_text +
                             " but the update endpoint announced version " + std::string(published_version) +
                             ". The endpoint response may have been tampered with to force installing a "
                             "different release.");
}

} // namespace varnok::update
