/*
 * Signs data with minisign keys and checks that the updater's decoding and verification accept the
 * result or refuse it with the expected text. The usual path is `verify`, which decodes key and
 * signature, streams the data through a `Verifier` and last compares the signed version with the
 * published one. The two-key test drives `decode_keys` and `key_for` itself instead. Keys and
 * their folder are static and shared by a suite's tests; signing also leaves a signature file in
 * the key's folder, which two tests read back right after signing.
 */
#include "fixtures.h"
#include "update/minisign.h"

#include <gtest/gtest.h>

namespace varnok::update {
namespace {

using test::MinisignKey;
using test::TempFolder;

// Keys made by the real minisign tool once for the suite.
class MinisignTest : public testing::Test {
  protected:
    // Runs once for each suite built on this fixture, so `SignedVersion` gets a folder and keys of
    // its own. The folder comes first because the key paths lie inside it.
    static void SetUpTestSuite() {
        s_folder = new TempFolder();
        s_key = new MinisignKey(s_folder->path() / "a");
        s_other = new MinisignKey(s_folder->path() / "b");
    }
    // The folder goes last, so it outlives the keys whose paths lie in it.
    static void TearDownTestSuite() {
        delete s_key;
        delete s_other;
        delete s_folder;
    }
    void SetUp() override { ASSERT_TRUE(s_key->ok() && s_other->ok()) << "minisign could not make keys"; }

    // Returns the first failure in a fixed order: key, signature, data, version. The tests rely on
    // that order to know which step refused. The default version suits comments that name none,
    // since the version check lets those pass.
    static Status<> verify(const std::string& pubkey, const std::string& signature, const std::string& data,
                           const std::string& version = "0.2.0") {
        auto key = PublicKey::decode(pubkey);
        if (!key)
            return Status<>::failure(key.error());
        auto sig = Signature::decode(signature);
        if (!sig)
            return Status<>::failure(sig.error());
        Verifier verifier(*key, *sig);
        // Fed in uneven pieces, as a download would.
        for (size_t at = 0; at < data.size(); at += 777)
            verifier.update(std::string_view(data).substr(at, 777));
        if (auto ok = verifier.finish(data); !ok)
            return ok;
        // Comes after `finish`, so the version is taken from a trusted comment only once its
        // signature has held.
        return check_signed_version(*sig, version);
    }

    static inline TempFolder* s_folder = nullptr;
    static inline MinisignKey* s_key = nullptr;
    static inline MinisignKey* s_other = nullptr;
};

// Long enough to need many updates: in steps of 777 bytes, `verify` makes 128 full ones and a last
// one of 544, which `substr` shortens by itself.
const std::string kData(100000, 'x');

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignatures) {
    for (bool legacy : {false, true}) {
        std::string sig = s_key->sign(kData, "timestamp:1\tfile:app.tar.gz", legacy);
        auto decoded = Signature::decode(sig);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        // The mode is read from the signature itself; `verify` is never told which one was used
        // for signing.
        EXPECT_EQ(decoded->prehashed, !legacy);
        auto ok = verify(s_key->pubkey_setting(), sig, kData);
        EXPECT_TRUE(ok.ok()) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    }
}

// The comment line names the key id without its leading zeros, so one key in sixteen is written a few
// characters shorter; the key line alone says which key it is.
TEST_F(MinisignTest, TheKeyIsReadWhateverTheLengthOfItsComment) {
    auto file = s_key->pubkey_file();
    auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    auto expected = PublicKey::decode(s_key->pubkey_setting());
    ASSERT_TRUE(expected.ok()) << expected.error();
    for (std::string comment : {"untrusted comment: minisign public key 1F", "untrusted comment: "}) {
        // The kept part starts at the newline, so only the text of the comment line changes and
        // the key line stays byte for byte.
        auto key = PublicKey::decode(test::base64(comment + file.substr(line_end)));
        ASSERT_TRUE(key.ok()) << comment << ": " << key.error();
        EXPECT_EQ(key->key_id, expected->key_id);
        EXPECT_EQ(key->key, expected->key);
    }
}

TEST_F(MinisignTest, ChangedDataFailsVerification) {
    for (bool legacy : {false, true}) {
        std::string sig = s_key->sign(kData, "no version here", legacy);
        std::string changed = kData;
        // One byte inside the first 777-byte piece; the length stays the same, so only the content
        // can give the change away.
        changed[500] = 'y';
        auto ok = verify(s_key->pubkey_setting(), sig, changed);
        ASSERT_FALSE(ok.ok());
        EXPECT_EQ(ok.error(), kVerificationFailed);
    }
}

TEST_F(MinisignTest, AnotherKeyIsNamedAsSuch) {
    // The data is unchanged and the signature is genuine, so the key is the only thing wrong, and
    // the text has to say that rather than report a failed verification.
    auto ok = verify(s_key->pubkey_setting(), s_other->sign(kData, "x"), kData);
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error(), kDifferentKey);
}

// While the signing key is replaced a build trusts two: an archive signed by either passes, in either
// order of the keys, and one signed by neither is still named as made with a different key.
TEST_F(MinisignTest, EitherOfTwoTrustedKeys) {
    // Lives in the shared folder but is local to this test; the cases below keep a plain pointer
    // to it and must not outlive it.
    MinisignKey third(s_folder->path() / "c");
    ASSERT_TRUE(third.ok());
    struct Case {
        const char* name;
        const MinisignKey* first;
        const MinisignKey* next; // nullptr: no second key
        const MinisignKey* signer;
        std::string error; // empty: accepted
    };
    std::vector<Case> cases = {
        {"signed by the first", s_key, s_other, s_key, ""},
        {"signed by the next", s_key, s_other, s_other, ""},
        {"signed by the next, keys the other way", s_other, s_key, s_other, ""},
        {"signed by neither", s_key, s_other, &third, std::string(kDifferentKey)},
        {"one key only, signed by another", s_key, nullptr, s_other, std::string(kDifferentKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool legacy : {false, true}) {
            // Without a second key the list has to hold exactly one, not one key and an unusable
            // entry.
            auto keys = decode_keys(c.first->pubkey_setting(), c.next ? c.next->pubkey_setting() : "");
            ASSERT_TRUE(keys.ok()) << keys.error();
            EXPECT_EQ(keys->size(), c.next ? 2u : 1u);
            auto sig = Signature::decode(c.signer->sign(kData, "version:0.2.0", legacy));
            ASSERT_TRUE(sig.ok()) << sig.error();
            // `key_for` hands back a key even when none matches the signer; the mismatch then
            // surfaces from `finish` as `kDifferentKey`.
            Verifier verifier(key_for(*keys, *sig), *sig);
            verifier.update(kData);
            auto ok = verifier.finish(kData);
            if (c.error.empty()) {
                EXPECT_TRUE(ok.ok()) << ok.error();
            } else {
                // A signature accepted by mistake compares as an empty text, which differs from
                // the non-empty `c.error` here, so the check fails without asking a success for
                // its error.
                EXPECT_EQ(ok.ok() ? "" : ok.error(), c.error);
            }
        }
    }
    // A second key that cannot be read is a failure, not quietly one key less.
    auto bad = decode_keys(s_key->pubkey_setting(), "bm90IGEga2V5");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), kInvalidEncoding);
}

TEST_F(MinisignTest, AlteredTrustedCommentFailsTheGlobalSignature) {
    // Called for the file it leaves behind, which is read next; it has to come first, or the file
    // would be absent or belong to another test's signature.
    ASSERT_TRUE(Signature::decode(s_key->sign(kData, "version:0.2.0")).ok());
    // Rebuild the signature file with the comment changed and everything else kept.
    std::string raw = test::read_file(s_folder->path() / "a" / "signed.bin.minisig");
    std::string altered = raw;
    // Both texts are 13 characters long, so nothing else in the file moves.
    altered.replace(altered.find("version:0.2.0"), 13, "version:0.9.9");
    // The altered version is also passed as the published one, so the version check would agree
    // and only the signature over the comment can refuse it.
    auto ok = verify(s_key->pubkey_setting(), test::base64(altered), kData, "0.9.9");
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error(), kVerificationFailed);
}

struct SignedVersionCase {
    const char* comment;
    const char* published;
    bool accepted;
};

// Takes the parameter interface alone because `MinisignTest` already derives from `testing::Test`;
// `TestWithParam` would bring in that base a second time.
class SignedVersion : public MinisignTest, public testing::WithParamInterface<SignedVersionCase> {};

TEST_P(SignedVersion, MustNameThePublishedVersion) {
    auto ok =
        verify(s_key->pubkey_setting(), s_key->sign(kData, GetParam().comment), kData, GetParam().published);
    EXPECT_EQ(ok.ok(), GetParam().accepted) << (ok.ok() ? "" : ok.error());
}

// A comment naming no version passes here; refusing it is left to the install, as the limits tests
// show. A leading `v` is ignored, but build metadata counts, so `0.2.0+b1` is not `0.2.0`, and a
// version that cannot be parsed is refused. With two version fields, a matching first one is
// enough.
INSTANTIATE_TEST_SUITE_P(TrustedComment, SignedVersion,
                         testing::Values(SignedVersionCase{"timestamp:1\tversion:0.2.0\tfile:a", "0.2.0",
                                                           true},
                                         SignedVersionCase{"version:v0.2.0", "0.2.0", true},
                                         SignedVersionCase{"timestamp:1\tfile:a", "0.2.0", true},
                                         SignedVersionCase{"version:0.1.9", "0.2.0", false},
                                         SignedVersionCase{"version:0.2.0+b1", "0.2.0", false},
                                         SignedVersionCase{"version:nightly", "0.2.0", false},
                                         SignedVersionCase{"version:0.2.0\tversion:0.3.0", "0.2.0", true}));

TEST_F(MinisignTest, SignedVersionMismatchText) {
    auto ok =
        verify(s_key->pubkey_setting(), s_key->sign(kData, "timestamp:1\tversion:0.1.9"), kData, "0.2.0");
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error(),
              "The update was signed for version 0.1.9 but the update endpoint announced version 0.2.0. "
              "The endpoint response may have been tampered with to force installing a different "
              "release.");
}

TEST_F(MinisignTest, UnreadableKeysAndSignatures) {
    ASSERT_FALSE(s_key->sign(kData, "x").empty());
    std::string sig_file = test::read_file(s_folder->path() / "a" / "signed.bin.minisig");
    // Cuts out the second line, without its newline, which holds the signature after the untrusted
    // comment.
    auto first_nl = sig_file.find('\n');
    auto second_nl = sig_file.find('\n', first_nl + 1);
    std::string sig_line = sig_file.substr(first_nl + 1, second_nl - first_nl - 1);

    EXPECT_EQ(PublicKey::decode("not base64 at all!").error(), kInvalidEncoding);
    EXPECT_EQ(PublicKey::decode(test::base64("only one line")).error(), kInvalidEncoding);
    // Bad outer Base64 has its own text for a signature, while for a key it gives
    // `kInvalidEncoding`, as does a signature whose inner lines are unusable.
    EXPECT_TRUE(Signature::decode("%%%").error().starts_with("The signature could not be decoded as Base64"));
    EXPECT_EQ(Signature::decode(test::base64("untrusted comment: x\nAAAA\n")).error(), kInvalidEncoding);

    // Same bytes with another algorithm tag.
    std::string bin(74, '\0');
    // In minisign's layout the first two bytes are the algorithm tag, `Ed` for legacy and `ED` for
    // prehashed. The 74 bytes keep the full length of tag, key id and signature, so the tag is
    // what gets refused and not the size.
    bin[0] = 'X';
    bin[1] = 'y';
    std::string other_alg = sig_file;
    other_alg.replace(first_nl + 1, sig_line.size(), test::base64(bin));
    EXPECT_EQ(Signature::decode(test::base64(other_alg)).error(), kUnsupportedAlgorithm);
}

} // namespace
} // namespace varnok::update
