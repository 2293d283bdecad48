// Signatures come from the manifest and keys from the build setting: both decoders must answer any
// text with a value or a non-empty error, and a decoded pair must go through verification safely.
//
// The first byte chooses the form: the input taken as the Base64 text itself, or the input taken as
// the file's content and Base64-encoded here, so that the line and field parsing is reached.

#include "update/minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace varnok::update;

namespace {

std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = (data[0] & 1) ? to_base64(rest) : std::string(rest);

    auto signature = Signature::decode(text);
    if (!signature && signature.error().empty())
        fail("empty signature error");
    auto key = PublicKey::decode(text);
    if (!key && key.error().empty())
        fail("empty key error");

    if (signature) {
        if (auto version = signature->signed_version()) {
            if (signature->trusted_comment.find("version:" + *version) == std::string::npos)
                fail("signed version is not taken from the trusted comment");
            (void)check_signed_version(*signature, *version);
        }
        (void)check_signed_version(*signature, "1.2.3");
        // Every signature verifies against a key with the same identifier: the real check runs.
        PublicKey same_id;
        same_id.key_id = signature->key_id;
        if (key)
            same_id.key = key->key;
        Verifier verifier(same_id, *signature);
        verifier.update(rest.substr(0, rest.size() / 2));
        verifier.update(rest.substr(rest.size() / 2));
        if (auto verified = verifier.finish(rest); !verified && verified.error().empty())
            fail("empty verification error");
    }
    return 0;
}
