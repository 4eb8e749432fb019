// SPDX-License-Identifier: MIT
// Signing and checking message texts, and deriving bus keys.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

#include <json-c/json_tokener.h>

#include "signature.hpp"
#include "message_support.hpp"

using namespace zorv_test;
using zorv::detail::JsonPtr;

namespace {

// Two lower-case digits per byte, high half first: 0x5a gives "5a".
std::string hex(const unsigned char *bytes, std::size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

// A bus record that is never joined: signing and checking only read keys.
struct Keys {
    // The record points at the vector's storage, so the entries have to live as long as bus is
    // used. An empty list becomes a null pointer with a count of 0.
    explicit Keys(std::vector<Zorv_security_t> entries) : entries_(std::move(entries))
    {
        bus.securities = entries_.empty() ? nullptr : entries_.data();
        bus.securities_nb = static_cast<uint32_t>(entries_.size());
    }
    // bus points into entries_.
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;
    Zorv_businfo_t bus{};

private:
    std::vector<Zorv_security_t> entries_;
};

// Returned without a copy or move, which the deleted copy constructor would forbid: the object is
// built directly in the caller. The entry borrows the key pointer, so the key has to outlive the
// result.
Keys only(unsigned char *key) { return Keys({{Zorv_CIPHER_HMAC_SHA256, key}}); }

// Calls check_signature the way the receiver does: on a copy of the datagram
// with one spare byte, with the signature string as parsed from the header.
bool check(const Zorv_businfo_t &bus, const std::string &datagram, uint32_t cipher,
           const std::string &signature)
{
    // A new buffer per call, so the check may write into it while the caller's datagram stays
    // usable for the next key.
    std::vector<char> buf(datagram.begin(), datagram.end());
    // Not zero, so that the text is not terminated by accident: the length passed below leaves
    // this byte out.
    buf.push_back('\x7f'); // overwritten by the terminator
    return zorv::detail::check_signature(&bus, buf.data(), datagram.size(), cipher,
                                         signature.c_str());
}

// A signed message as a sender serializes it, before signing.
std::string unsigned_placeholder_text()
{
    // The signature field holds 64 zeros, exactly the room that the hex digits of a 32-byte digest
    // need, so signing can write over them in place.
    return message_text(
        with(with(good_fields(), "cipher", "\"hmac-sha256\""), "signature", quoted(kZeros64)),
        R"({"n":1})");
}

// Works on its own copy and returns it, so one unsigned text can be signed with several keys. A
// caller that passes no ok has to notice a failure by the result.
std::string sign_with(const Zorv_businfo_t &bus, std::string text, bool *ok = nullptr)
{
    bool signed_ok = zorv::detail::compute_signature(&bus, text.data(), Zorv_CIPHER_HMAC_SHA256);
    if (ok != nullptr)
        *ok = signed_ok;
    return text;
}

// The header "signature" value of a datagram, when it parses.
bool parsed_signature(const std::string &datagram, std::string *out)
{
    // A text that does not parse gives a null tree; the lookups below then return false, so no
    // separate test is needed. On false, out is left as it was, which EveryChangedBitFails relies
    // on.
    JsonPtr msg(json_tokener_parse(datagram.c_str()));
    json_object *header = nullptr;
    json_object *sig = nullptr;
    if (!json_object_object_get_ex(msg.get(), "header", &header) ||
        !json_object_object_get_ex(header, "signature", &sig) ||
        !json_object_is_type(sig, json_type_string))
        return false;
    *out = json_object_get_string(sig);
    return true;
}

TEST(ComputeSignature, WritesTheHmacOfThePlaceholderTextInLowerCase)
{
    Keys keys = only(kKeyA);
    std::string before = unsigned_placeholder_text();
    bool ok = false;
    std::string after = sign_with(keys.bus, before, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(after.size(), before.size()) << "the text keeps its length";

    // The digest is taken over the text with the zeros still in place, then written over them. The
    // expected text is built the same way with the helper hmac_hex, and comparing it whole also
    // shows that no byte outside the 64 has changed.
    std::size_t at = before.find(kZeros64);
    std::string expected = before;
    expected.replace(at, 64, hmac_hex(kKeyA, before));
    EXPECT_EQ(after, expected);
    std::string sig = after.substr(at, 64);
    // Checked by itself, so that the lower-case rule does not rest on what hmac_hex happens to
    // produce.
    EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    })) << sig;
}

TEST(ComputeSignature, NoneLeavesTheTextAloneWithoutAnyKey)
{
    // No entries at all: the cipher "none" has to succeed without looking for a key and without
    // touching the text.
    Keys none({});
    std::string text = message_text(good_fields());
    std::string copy = text;
    EXPECT_TRUE(zorv::detail::compute_signature(&none.bus, copy.data(), Zorv_CIPHER_NONE));
    EXPECT_EQ(copy, text);
}

// One way for signing to fail: the keys on the bus, the cipher asked for and the text to sign.
struct SignFailCase {
    const char *name;
    std::vector<Zorv_security_t> keys;
    uint32_t cipher;
    std::string text;
};

void PrintTo(const SignFailCase &c, std::ostream *os) { *os << c.name; }

class ComputeSignatureFails : public testing::TestWithParam<SignFailCase> {};

TEST_P(ComputeSignatureFails, AndLeavesTheTextAlone)
{
    Keys keys(GetParam().keys);
    // A copy, so that the text after the failed call can be compared with the untouched parameter:
    // a failure must not leave a half-written signature.
    std::string text = GetParam().text;
    EXPECT_FALSE(zorv::detail::compute_signature(&keys.bus, text.data(), GetParam().cipher));
    EXPECT_EQ(text, GetParam().text);
}

// A message that asks for hmac-sha256 but carries the given string where the placeholder belongs.
std::string with_signature_value(const std::string &value)
{
    return message_text(
        with(with(good_fields(), "cipher", "\"hmac-sha256\""), "signature", quoted(value)));
}

// The first three rows fail for want of a usable key: none at all, one for another cipher, and one
// for a cipher number that has no algorithm. The others have a good key but no exact placeholder.
// 65 zeros do contain a run of 64, yet have to be refused, because the whole value must be the
// placeholder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeSignatureFails,
    testing::Values(
        SignFailCase{"NoKeys", {}, Zorv_CIPHER_HMAC_SHA256, unsigned_placeholder_text()},
        SignFailCase{"OnlyAKeyForNone",
                     {{Zorv_CIPHER_NONE, kKeyA}},
                     Zorv_CIPHER_HMAC_SHA256,
                     unsigned_placeholder_text()},
        SignFailCase{"UnknownCipherEvenWithAKey", {{4, kKeyA}}, 4, unsigned_placeholder_text()},
        SignFailCase{"NoPlaceholder",
                     {{Zorv_CIPHER_HMAC_SHA256, kKeyA}},
                     Zorv_CIPHER_HMAC_SHA256,
                     with_signature_value("abc")},
        SignFailCase{"PlaceholderOf63",
                     {{Zorv_CIPHER_HMAC_SHA256, kKeyA}},
                     Zorv_CIPHER_HMAC_SHA256,
                     with_signature_value(std::string(63, '0'))},
        SignFailCase{"PlaceholderOf65",
                     {{Zorv_CIPHER_HMAC_SHA256, kKeyA}},
                     Zorv_CIPHER_HMAC_SHA256,
                     with_signature_value(std::string(65, '0'))}),
    case_name);

TEST(CheckSignature, SameKeyPassesOtherKeyFailsUpperCasePasses)
{
    Keys a = only(kKeyA);
    Keys b = only(kKeyB);
    // Signed once under key A; the checks below vary the key and then the letter case, with the
    // message itself unchanged.
    std::string text = sign_with(a.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    ASSERT_EQ(sig.size(), 64u);

    EXPECT_TRUE(check(a.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));
    EXPECT_FALSE(check(b.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));

    // The digits are changed both in the datagram and in the claimed string, since a receiver
    // parses the second out of the first and the two always agree.
    std::string upper_sig = sig;
    std::transform(upper_sig.begin(), upper_sig.end(), upper_sig.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    // If the digest had no letters, the upper-case text would equal the first one and the last
    // check would prove nothing new.
    ASSERT_NE(upper_sig, sig) << "the digest has letters to turn";
    std::string upper = text;
    upper.replace(upper.find(sig), 64, upper_sig);
    EXPECT_TRUE(check(a.bus, upper, Zorv_CIPHER_HMAC_SHA256, upper_sig));
}

TEST(CheckSignature, EveryEntryForTheCipherIsAKeyInOrder)
{
    // Key A stands twice: first for "none", where it must not count for hmac-sha256, and last for
    // hmac-sha256, where it is found only by walking past key B.
    Keys keys({{Zorv_CIPHER_NONE, kKeyA},
               {Zorv_CIPHER_HMAC_SHA256, kKeyB},
               {Zorv_CIPHER_HMAC_SHA256, kKeyA}});
    // The temporary Keys lives until the end of the full expression, so its bus is valid for the
    // whole call.
    std::string by_a = sign_with(only(kKeyA).bus, unsigned_placeholder_text());
    std::string by_b = sign_with(only(kKeyB).bus, unsigned_placeholder_text());
    std::string sig_a, sig_b;
    ASSERT_TRUE(parsed_signature(by_a, &sig_a));
    ASSERT_TRUE(parsed_signature(by_b, &sig_b));
    EXPECT_TRUE(check(keys.bus, by_b, Zorv_CIPHER_HMAC_SHA256, sig_b));
    EXPECT_TRUE(check(keys.bus, by_a, Zorv_CIPHER_HMAC_SHA256, sig_a)) << "the later entry too";
    // securities_nb bounds the walk: the entry past it is not a key, and
    // the "none" entry holding key A serves no other cipher.
    keys.bus.securities_nb = 2;
    EXPECT_TRUE(check(keys.bus, by_b, Zorv_CIPHER_HMAC_SHA256, sig_b));
    EXPECT_FALSE(check(keys.bus, by_a, Zorv_CIPHER_HMAC_SHA256, sig_a));
    // A count of 1 leaves just the "none" entry, so even key B, accepted a moment ago, is out of
    // reach.
    keys.bus.securities_nb = 1;
    EXPECT_FALSE(check(keys.bus, by_b, Zorv_CIPHER_HMAC_SHA256, sig_b));
}

TEST(ComputeSignature, SignsWithTheFirstEntryForTheCipher)
{
    Keys rotating({{Zorv_CIPHER_NONE, kKeyA},
                   {Zorv_CIPHER_HMAC_SHA256, kKeyB},
                   {Zorv_CIPHER_HMAC_SHA256, kKeyA}});
    // Whole texts can be compared because an HMAC is deterministic: the same text under the same
    // key gives the same digits. Key A in the first entry is for another cipher, and key A in the
    // last comes too late.
    EXPECT_EQ(sign_with(rotating.bus, unsigned_placeholder_text()),
              sign_with(only(kKeyB).bus, unsigned_placeholder_text()));
}

TEST(CheckSignature, EveryChangedBitFails)
{
    // Flips each bit of the signed text in turn, one at a time, and expects a refusal wherever the
    // flip changes what was signed or the value of the signature.
    Keys keys = only(kKeyA);
    std::string text = sign_with(keys.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    // The unchanged text has to pass first; otherwise the refusals below would show nothing.
    ASSERT_TRUE(check(keys.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));
    std::size_t sig_at = text.find(sig);

    int passed_case_flips = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = text;
            changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
            // What the receiver would hand over: the header's string when the
            // changed text still parses into one, else the original.
            std::string claimed = sig;
            // The return value is ignored on purpose: when the changed text no longer parses,
            // claimed keeps the original signature, the harder case for the check.
            parsed_signature(changed, &claimed);
            bool passed = check(keys.bus, changed, Zorv_CIPHER_HMAC_SHA256, claimed);
            // Only a letter of the digest turned to upper case may pass.
            bool case_flip =
                i >= sig_at && i < sig_at + 64 && bit == 5 && text[i] >= 'a' && text[i] <= 'f';
            // Bit 5 is 0x20, the difference between the cases: 'a' (0x61) becomes 'A' (0x41), the
            // same digit value. '1' (0x31) becomes 0x11, which is no digit. The same flip outside
            // the 64 digits changes signed text and must fail.
            EXPECT_EQ(passed, case_flip) << "byte " << i << " bit " << bit;
            passed_case_flips += passed ? 1 : 0;
        }
    }
    // One accepted flip per letter in the signature. In lower-case hex a character from 'a' upward
    // is a letter, as the digits sort below it.
    EXPECT_EQ(passed_case_flips,
              std::count_if(sig.begin(), sig.end(), [](char c) { return c >= 'a'; }));
}

// One way for a check to fail: the receiver's keys, the cipher it is told and the signature it is
// handed.
struct CheckFailCase {
    const char *name;
    std::vector<Zorv_security_t> keys;
    uint32_t cipher;
    // The signature string to claim; "@" stands for the valid signature.
    std::string claimed;
};

void PrintTo(const CheckFailCase &c, std::ostream *os) { *os << c.name; }

class CheckSignatureFails : public testing::TestWithParam<CheckFailCase> {};

TEST_P(CheckSignatureFails, OnAnOtherwiseValidText)
{
    // The text is validly signed with key A in each row, so a refusal comes from the row's keys,
    // cipher or claimed string and not from a bad message.
    Keys signer = only(kKeyA);
    std::string text = sign_with(signer.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    std::string claimed = GetParam().claimed == "@" ? sig : GetParam().claimed;
    Keys keys(GetParam().keys);
    EXPECT_FALSE(check(keys.bus, text, GetParam().cipher, claimed));
}

// The key that signed the text, so rows that use it cannot fail for lack of the right key.
const std::vector<Zorv_security_t> kOnlyA = {{Zorv_CIPHER_HMAC_SHA256, kKeyA}};

// Length and content are tested apart: Of63 and Of65 are hex of the wrong length, while NotHex (63
// + 1) and WhiteSpace (1 + 62 + 1) have 64 characters but not 64 digits. For "none" a signature
// must be empty, so neither the valid one nor a single character passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckSignatureFails,
    testing::Values(
        CheckFailCase{"NoKeys", {}, Zorv_CIPHER_HMAC_SHA256, "@"},
        CheckFailCase{
            "NoKeyForTheCipher", {{Zorv_CIPHER_NONE, kKeyA}}, Zorv_CIPHER_HMAC_SHA256, "@"},
        CheckFailCase{"UnknownCipher", {{4, kKeyA}}, 4, "@"},
        CheckFailCase{"NoneWithASignature", kOnlyA, Zorv_CIPHER_NONE, "@"},
        CheckFailCase{"NoneWithOneCharacter", {}, Zorv_CIPHER_NONE, "0"},
        CheckFailCase{"Empty", kOnlyA, Zorv_CIPHER_HMAC_SHA256, ""},
        CheckFailCase{"Of63", kOnlyA, Zorv_CIPHER_HMAC_SHA256, std::string(63, 'a')},
        CheckFailCase{"Of65", kOnlyA, Zorv_CIPHER_HMAC_SHA256, std::string(65, 'a')},
        CheckFailCase{"NotHex", kOnlyA, Zorv_CIPHER_HMAC_SHA256, std::string(63, 'a') + "g"},
        CheckFailCase{"WhiteSpace", kOnlyA, Zorv_CIPHER_HMAC_SHA256,
                      " " + std::string(62, 'a') + " "}),
    case_name);

TEST(CheckSignature, NoneWithAnEmptySignaturePassesWithoutKeys)
{
    // The counterpart of the two "none" rows above: with an empty signature the same cipher
    // passes, and no key is needed.
    Keys none({});
    EXPECT_TRUE(check(none.bus, message_text(good_fields()), Zorv_CIPHER_NONE, ""));
}

TEST(KeyDerivation, MatchesThePublishedPbkdf2Vectors)
{
    struct Vector {
        std::string password, salt;
        unsigned iterations;
        // The first 32 bytes are enough, as PBKDF2 makes its output in blocks of the hash's size:
        // asking for less cuts the output short without changing its beginning.
        const char *first32;
    };
    // PBKDF2-HMAC-SHA256 vectors published with scrypt (RFC 7914, section 11).
    const Vector vectors[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
    };
    for (const Vector &v : vectors) {
        // 32 bytes are exactly one SHA-256 block of output.
        unsigned char out[32];
        zorv::detail::derive_key(v.password.data(), v.password.size(), v.salt.data(), v.salt.size(),
                                 v.iterations, out, sizeof out);
        EXPECT_EQ(hex(out, sizeof out), v.first32) << v.password;
    }
}

// Owns the block that the library returns and releases it with free. Where the call can fail,
// bytes has to be tested for null before text() reads its 32 bytes.
struct KeyBlock {
    explicit KeyBlock(const char *passphrase) : bytes(Zorv_pbkdf2_hmac_sha256(passphrase)) {}
    ~KeyBlock() { std::free(bytes); }
    // A copy would free the same block twice.
    KeyBlock(const KeyBlock &) = delete;
    KeyBlock &operator=(const KeyBlock &) = delete;
    std::string text() const { return hex(bytes, 32); }
    unsigned char *bytes;
};

TEST(KeyDerivation, BusKeyIsPbkdf2WithTheBuiltInSaltAnd4096Rounds)
{
    // Computed apart from this library (PBKDF2-HMAC-SHA256, salt "zorv").
    struct Known {
        const char *passphrase;
        const char *key;
    };
    // The empty passphrase is a valid input with a key of its own, not an error.
    const Known known[] = {
        {"correct horse battery staple",
         "956bc0a0fc9098192f7ae6da04b5e4b1b7b6417b57901181f1b3628f3aa46c6f"},
        {"", "8d74d74e4df59637c22f02fd043a6b4b6bb6ad024d9ec60a7511b328a6a66ef4"},
        {"bus-one", "fc6021a7dfb963c37d7994058e2514c8221b2e19d46c939680e5eb28173b076b"},
    };
    for (const Known &k : known) {
        KeyBlock key(k.passphrase);
        ASSERT_NE(key.bytes, nullptr);
        EXPECT_EQ(key.text(), k.key) << '"' << k.passphrase << '"';

        unsigned char direct[32];
        // The same key by the general function, with salt, salt length and rounds spelled out. The
        // length 4 leaves the terminator out of the salt; counting it would give another key.
        zorv::detail::derive_key(k.passphrase, std::strlen(k.passphrase), "zorv", 4, 4096, direct,
                                 sizeof direct);
        EXPECT_EQ(hex(direct, sizeof direct), k.key);
    }
}

// The keys themselves are the known answers above; what those do not show
// is that each call hands the caller a block to free of its own.
TEST(KeyDerivation, EachCallGivesABlockOfItsOwn)
{
    // Both blocks are alive at once, which gives the address comparison its meaning: after a free,
    // the allocator could hand out the same address again.
    KeyBlock first("bus-one");
    KeyBlock second("bus-one");
    ASSERT_NE(first.bytes, nullptr);
    ASSERT_NE(second.bytes, nullptr);
    EXPECT_NE(first.bytes, second.bytes);
    // Separate blocks with equal contents: the derivation has no random part, so nodes that share
    // a passphrase arrive at the same key.
    EXPECT_EQ(first.text(), second.text());
}

TEST(KeyDerivation, DerivedKeysSignAndCheck)
{
    // Declared before the Keys that borrow their pointers, so they are destroyed after them.
    KeyBlock one("bus-one");
    KeyBlock two("bus-two");
    Keys signer = only(one.bytes);
    // A second record over the same key, as a receiver would have: the check depends on the key
    // bytes and not on the record that signed.
    Keys same = only(one.bytes);
    Keys other = only(two.bytes);
    std::string text = sign_with(signer.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    EXPECT_TRUE(check(same.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));
    EXPECT_FALSE(check(other.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));
}

} // namespace
