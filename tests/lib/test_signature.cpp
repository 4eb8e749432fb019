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

// Each byte becomes two digits, high half first, so 0x0a gives "0a" and the result is twice len
// long. The digits are lower case, as in the known answers the results are compared with.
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
    explicit Keys(std::vector<Zorv_security_t> entries) : entries_(std::move(entries))
    {
        // The pointer stays good only while entries_ keeps its buffer, so nothing may be added to
        // the vector afterwards. An empty list becomes a null pointer with a count of 0.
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

// The entry holds the pointer and not the key bytes, so the key must outlive the returned Keys.
// Returning by value works without a copy or move constructor because the object is built directly
// in the caller's variable.
Keys only(unsigned char *key) { return Keys({{Zorv_CIPHER_HMAC_SHA256, key}}); }

// Calls check_signature the way the receiver does: on a copy of the datagram
// with one spare byte, with the signature string as parsed from the header.
bool check(const Zorv_businfo_t &bus, const std::string &datagram, uint32_t cipher,
           const std::string &signature)
{
    // A fresh copy for each call keeps whatever the check writes into its buffer away from the
    // caller's string, so a test can check the same text repeatedly.
    std::vector<char> buf(datagram.begin(), datagram.end());
    // The byte is not zero, so a check that counted on finding a terminator already there would
    // run into it.
    buf.push_back('\x7f'); // overwritten by the terminator
    // The size passed leaves out the spare byte: a datagram of 300 bytes sits in a buffer of 301
    // and is announced as 300.
    return zorv::detail::check_signature(&bus, buf.data(), datagram.size(), cipher,
                                         signature.c_str());
}

// A signed message as a sender serializes it, before signing.
std::string unsigned_placeholder_text()
{
    // The signature field already has its full width of 64 characters, because signing writes the
    // digest over the placeholder in place and cannot make the text longer.
    return message_text(
        with(with(good_fields(), "cipher", "\"hmac-sha256\""), "signature", quoted(kZeros64)),
        R"({"n":1})");
}

// Signs its own copy of text and returns it, so the caller keeps the unsigned one. No length goes
// to compute_signature, which has the string's terminator to go by. A caller that leaves ok out
// gets the text back even when signing failed, and has to notice that from the text.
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
    // msg owns the whole tree, while header and sig only point into it. The string is therefore
    // copied to *out before msg goes out of scope.
    JsonPtr msg(json_tokener_parse(datagram.c_str()));
    json_object *header = nullptr;
    json_object *sig = nullptr;
    // The steps must run in this order, as each needs the object found by the one before. A text
    // that does not parse gives a null tree, for which the first lookup is false. On each false
    // return *out is left as it was, which EveryChangedBitFails relies on.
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

    // The position comes from the unsigned text, since the zeros are gone once it is signed. The
    // digest is taken over the text with the zeros still in place, so the expected result is that
    // text with just these 64 characters exchanged. Comparing whole texts also catches a write
    // outside the field.
    std::size_t at = before.find(kZeros64);
    std::string expected = before;
    expected.replace(at, 64, hmac_hex(kKeyA, before));
    EXPECT_EQ(after, expected);
    std::string sig = after.substr(at, 64);
    EXPECT_TRUE(std::all_of(sig.begin(), sig.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    })) << sig;
}

// The cipher "none" needs no key, so signing succeeds with an empty list and must not touch a
// byte.
TEST(ComputeSignature, NoneLeavesTheTextAloneWithoutAnyKey)
{
    Keys none({});
    std::string text = message_text(good_fields());
    std::string copy = text;
    EXPECT_TRUE(zorv::detail::compute_signature(&none.bus, copy.data(), Zorv_CIPHER_NONE));
    EXPECT_EQ(copy, text);
}

struct SignFailCase {
    const char *name;
    std::vector<Zorv_security_t> keys;
    uint32_t cipher;
    std::string text;
};

// GoogleTest finds this by the namespace of the argument's type, so it has to stay beside the
// struct. Without it a failure would print the parameter's raw bytes.
void PrintTo(const SignFailCase &c, std::ostream *os) { *os << c.name; }

class ComputeSignatureFails : public testing::TestWithParam<SignFailCase> {};

TEST_P(ComputeSignatureFails, AndLeavesTheTextAlone)
{
    Keys keys(GetParam().keys);
    // Signing gets a writable copy; the parameter keeps the original to compare with, so a failure
    // that had already written part of a digest would show.
    std::string text = GetParam().text;
    EXPECT_FALSE(zorv::detail::compute_signature(&keys.bus, text.data(), GetParam().cipher));
    EXPECT_EQ(text, GetParam().text);
}

std::string with_signature_value(const std::string &value)
{
    return message_text(
        with(with(good_fields(), "cipher", "\"hmac-sha256\""), "signature", quoted(value)));
}

// Cipher 4 comes with an entry for 4, so a missing key cannot be the reason for that failure. The
// placeholders of 63 and 65 zeros sit on either side of the right length; the 65 contain a run of
// 64, so finding 64 zeros somewhere in the text is not enough to sign.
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

// ---- The verdict on a signature, at every level ----------------------------

// Who signs with which keys and who checks with which: the verdict of the
// signature check, of a member of the bus reading the datagram, and of the
// C++ layer's bus where the keys are a plain list. The sender signs with
// its first entry for the cipher; the receiver takes any of its entries
// for the cipher within its count. A digest in upper case is the same
// digest.
struct Verdict {
    const char *name;
    std::vector<Zorv_security_t> sender;
    std::vector<Zorv_security_t> receiver;
    // Kept apart from receiver.size() so that a row can leave entries beyond the count, where the
    // check must not look.
    uint32_t count; // of the receiver's entries
    bool upper;     // the digest's letters in upper case on the wire
    // The bare signature check returns just true or false, so there this value is reduced to
    // whether it is Zorv_REFUSED_NOTHING. The tests that read a message compare it exactly.
    int refusal;    // of the member that reads it
};

void PrintTo(const Verdict &v, std::ostream *os) { *os << v.name; }

constexpr uint32_t kHmac = Zorv_CIPHER_HMAC_SHA256;
// kNoneA carries the same key bytes as kA under another cipher. A check that tried keys without
// looking at their cipher would accept a message signed with kA through it, and the rows below
// would show that.
const Zorv_security_t kA{kHmac, kKeyA}, kB{kHmac, kKeyB}, kNoneA{Zorv_CIPHER_NONE, kKeyA};

// With the list {kNoneA, kB, kA} and a message signed with kA, a count of 3 reaches kA and
// accepts. A count of 2 stops at kB, a key for the cipher that does not match, so the signature is
// refused. A count of 1 leaves just kNoneA, so the refusal is that there is no key.
const Verdict kVerdicts[] = {
    {"SameKey", {kA}, {kA}, 1, false, Zorv_REFUSED_NOTHING},
    {"OtherKey", {kA}, {kB}, 1, false, Zorv_REFUSED_SIGNATURE},
    {"UpperCase", {kA}, {kA}, 1, true, Zorv_REFUSED_NOTHING},
    {"UpperCaseOtherKey", {kA}, {kB}, 1, true, Zorv_REFUSED_SIGNATURE},
    {"NoKey", {kA}, {}, 0, false, Zorv_REFUSED_NO_KEY},
    // A change of key: [new, old] takes both and signs with the new one.
    {"OldKeyToAChangingNode", {kA}, {kB, kA}, 2, false, Zorv_REFUSED_NOTHING},
    {"ChangingNodeToTheChanged", {kB, kA}, {kB}, 1, false, Zorv_REFUSED_NOTHING},
    {"ChangingNodeToTheNotYetChanged", {kB, kA}, {kA}, 1, false, Zorv_REFUSED_SIGNATURE},
    {"ChangedToTheNotYetChanged", {kB}, {kA}, 1, false, Zorv_REFUSED_SIGNATURE},
    // Entries of another cipher are no keys, and the count bounds the walk.
    {"LaterEntryOfTheCipher", {kA}, {kNoneA, kB, kA}, 3, false, Zorv_REFUSED_NOTHING},
    {"FirstEntryOfTheCipher", {kB}, {kNoneA, kB, kA}, 3, false, Zorv_REFUSED_NOTHING},
    {"EntryPastTheCount", {kA}, {kNoneA, kB, kA}, 2, false, Zorv_REFUSED_SIGNATURE},
    {"OnlyAnEntryOfAnotherCipher", {kA}, {kNoneA, kB, kA}, 1, false, Zorv_REFUSED_NO_KEY},
    {"SenderSignsWithItsFirstEntryOfTheCipher",
     {kNoneA, kB, kA},
     {kB},
     1,
     false,
     Zorv_REFUSED_NOTHING},
    {"SenderSignsWithNoLaterEntry", {kNoneA, kB, kA}, {kA}, 1, false, Zorv_REFUSED_SIGNATURE},
};

// The key that the sender signs with: its first entry for the cipher.
const unsigned char *signing_key(const Verdict &v)
{
    // Works out the expected key apart from the library. Each row's sender has an HMAC entry; a
    // new row without one would hand the null pointer on to hmac_hex.
    for (const Zorv_security_t &e : v.sender)
        if (e.cipher == kHmac)
            return e.key;
    return nullptr;
}

std::string upper_digest(std::string datagram, const std::string &sig)
{
    // sig must occur in the datagram, or the range below would start out of bounds. Digits stay as
    // they are and "3fa0" becomes "3FA0", so the length and the later offsets do not move.
    std::size_t at = datagram.find(sig);
    std::transform(datagram.begin() + static_cast<long>(at),
                   datagram.begin() + static_cast<long>(at + sig.size()),
                   datagram.begin() + static_cast<long>(at),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    return datagram;
}

class SignatureVerdict : public testing::TestWithParam<Verdict> {};

TEST_P(SignatureVerdict, OfTheCheck)
{
    const Verdict &v = GetParam();
    Keys sender(v.sender), receiver(v.receiver);
    // Replaces the count that the Keys constructor took from the list, since some rows announce
    // fewer entries than they hold.
    receiver.bus.securities_nb = v.count;
    std::string text = sign_with(sender.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    ASSERT_EQ(sig.size(), 64u);
    // The digest covers the text with zeros in its own place, so they are put back before it is
    // computed again for comparison.
    std::string zeroed = text;
    zeroed.replace(text.find(sig), 64, kZeros64);
    EXPECT_EQ(sig, hmac_hex(signing_key(v), zeroed)) << "signed with the first entry";
    if (v.upper) {
        text = upper_digest(text, sig);
        // The claimed string is read again from the changed text, because the receiver passes on
        // what the wire carries and not the lower-case original.
        ASSERT_TRUE(parsed_signature(text, &sig));
        // A digest made of digits alone would look the same in upper case and the row would prove
        // nothing. hmac_hex gives lower case, so a single turned letter makes the two differ.
        ASSERT_NE(sig, hmac_hex(signing_key(v), zeroed)) << "the digest has letters to turn";
    }
    EXPECT_EQ(check(receiver.bus, text, kHmac, sig), v.refusal == Zorv_REFUSED_NOTHING);
}

class SignatureVerdictOnTheBus : public BusTestWithParam<Verdict> {};

TEST_P(SignatureVerdictOnTheBus, OfTheReader)
{
    const Verdict &v = GetParam();
    Keys sender(v.sender), receiver(v.receiver);
    receiver.bus.securities_nb = v.count;
    Zorv_businfo_t out = join_or_fail(kGroup4), in = join_or_fail(kGroup4);
    // Both buses borrow the entries held by sender and receiver, which therefore have to live as
    // long as the buses are used.
    out.securities = sender.bus.securities;
    out.securities_nb = sender.bus.securities_nb;
    in.securities = receiver.bus.securities;
    in.securities_nb = receiver.bus.securities_nb;
    // A third member of the group gets its own copy of the datagram, so the test can look at the
    // bytes without taking them from the queue of in. It has to join before the send.
    RawMember wire(kGroup4);
    ASSERT_GE(wire.fd, 0);
    LogCapture log;

    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = kHmac;
    ASSERT_TRUE(Zorv_write_busl(&out, &dev, "notify", "tick", nullptr, nullptr));
    std::string datagram = raw_receive(wire.fd);
    ASSERT_FALSE(datagram.empty());
    // The text searched for is 13 characters long, so at is the position of the first digit of the
    // signature.
    std::size_t at = datagram.find("\"signature\":\"") + 13;
    std::string sig = datagram.substr(at, 64);
    std::string zeroed = datagram;
    zeroed.replace(at, 64, kZeros64);
    EXPECT_EQ(sig, hmac_hex(signing_key(v), zeroed)) << "the wire's signature: the first entry's";
    if (v.upper) {
        // The upper-case copy goes out instead of the one just sent.
        ASSERT_TRUE(wait_readable(in.sfd, 2000));
        // The lower-case datagram is already queued at in. It is read and dropped first, or the
        // read further down would get it in place of the upper-case copy.
        Zorv_msg_t first{};
        Zorv_read_msg(&in, &first);
        Zorv_msg_release(&first);
        datagram = upper_digest(datagram, sig);
        raw_send(out, datagram);
    }
    ASSERT_TRUE(wait_readable(in.sfd, 2000));
    Zorv_msg_t msg{};
    Zorv_read_msg(&in, &msg);
    EXPECT_EQ(msg.refusal, v.refusal) << Zorv_refusal_text(msg.refusal);
    if (msg.refusal == Zorv_REFUSED_NOTHING) {
        // The message keeps the signature in the letter case of the wire, so for an upper-case row
        // this compares upper case with upper case.
        EXPECT_EQ(std::string(msg.signature), datagram.substr(at, 64)) << "as it came";
    }
    // Released after the last use of msg.signature, as the message's contents are not to be read
    // afterwards.
    Zorv_msg_release(&msg);
    EXPECT_FALSE(wait_readable(in.sfd, 0)) << "one datagram per send";
    // Holds for every row, including those refused for want of a key.
    EXPECT_EQ(log.text(), "") << "a failed signature is silent";
    close(out.sfd);
    close(in.sfd);
}

// The C++ layer's keys are a plain list for the one cipher.
std::vector<Verdict> plain_lists()
{
    // Keeps the rows that a list of bare keys can express: HMAC entries alone, a count equal to
    // the list's length, and the digest as the sender writes it. NoKey stays in, since its empty
    // receiver list passes the test for plain entries and its count is 0. EntryPastTheCount drops
    // out.
    std::vector<Verdict> out;
    for (const Verdict &v : kVerdicts) {
        auto plain = [](const std::vector<Zorv_security_t> &keys) {
            return std::all_of(keys.begin(), keys.end(),
                               [](const Zorv_security_t &e) { return e.cipher == kHmac; });
        };
        if (!v.upper && plain(v.sender) && plain(v.receiver) && v.count == v.receiver.size())
            out.push_back(v);
    }
    return out;
}

class SignatureVerdictOfTheCppLayer : public BusTestWithParam<Verdict> {};

TEST_P(SignatureVerdictOfTheCppLayer, OfItsBus)
{
    const Verdict &v = GetParam();
    auto keys = [](const std::vector<Zorv_security_t> &entries) {
        std::vector<zorv::Key> out;
        for (const Zorv_security_t &e : entries) {
            zorv::Key k{};
            // Copies as many bytes as a zorv::Key holds, so the buffer behind e.key must have at
            // least that many.
            std::copy(e.key, e.key + k.size(), k.begin());
            out.push_back(k);
        }
        return out;
    };
    auto out = zorv::Bus::join({kGroup4, kPort, 1, true, "", keys(v.sender)});
    auto in = zorv::Bus::join({kGroup4, kPort, 1, true, "", keys(v.receiver)});
    ASSERT_TRUE(out && in);
    zorv::DeviceConfig config;
    config.addr = kSourceA;
    config.devType = "sensor.temp";
    config.enabledCiphers = Zorv_CIPHER_NONE | kHmac;
    config.sendCipher = kHmac;
    auto dev = zorv::Device::create(config);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(out->send(*dev, "notify", "tick", zorv::Json::object()));
    ASSERT_TRUE(wait_readable(in->fd(), 2000));
    zorv::Message m = in->read_msg();
    EXPECT_EQ(m.refusal(), v.refusal) << Zorv_refusal_text(m.refusal());
}

// One table feeds all three suites, so a new row is tried on the bare check and on the bus, and on
// the C++ layer too if plain_lists lets it through.
INSTANTIATE_TEST_SUITE_P(Keys, SignatureVerdict, testing::ValuesIn(kVerdicts), case_name);
INSTANTIATE_TEST_SUITE_P(Keys, SignatureVerdictOnTheBus, testing::ValuesIn(kVerdicts), case_name);
INSTANTIATE_TEST_SUITE_P(Keys, SignatureVerdictOfTheCppLayer, testing::ValuesIn(plain_lists()),
                         case_name);

TEST(CheckSignature, EveryChangedBitFails)
{
    Keys keys = only(kKeyA);
    std::string text = sign_with(keys.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    // The unchanged text must pass first; otherwise the failures below could have a cause other
    // than the flipped bit.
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
            // The result is ignored on purpose: when the changed text has no readable signature,
            // claimed keeps the valid one and the changed bytes alone must make the check fail.
            parsed_signature(changed, &claimed);
            bool passed = check(keys.bus, changed, Zorv_CIPHER_HMAC_SHA256, claimed);
            // Only a letter of the digest turned to upper case may pass.
            bool case_flip =
                i >= sig_at && i < sig_at + 64 && bit == 5 && text[i] >= 'a' && text[i] <= 'f';
            // Bit 5 is the difference between the cases in ASCII: 'a' is 0x61 and 'A' is 0x41. On
            // a digit the same flip gives a control character, such as 0x11 from '1', which is no
            // hex digit and must fail.
            EXPECT_EQ(passed, case_flip) << "byte " << i << " bit " << bit;
            passed_case_flips += passed ? 1 : 0;
        }
    }
    // In ASCII the digits sort below 'a', so this counts the letters of the digest. Each must have
    // passed exactly once, through its one case flip.
    EXPECT_EQ(passed_case_flips,
              std::count_if(sig.begin(), sig.end(), [](char c) { return c >= 'a'; }));
}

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
    Keys signer = only(kKeyA);
    std::string text = sign_with(signer.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    // "@" is no hex digit, so the marker cannot be mistaken for a digest. The text is signed
    // correctly in each case, which leaves the receiver's keys, the cipher or the claimed string
    // as the cause of failure.
    std::string claimed = GetParam().claimed == "@" ? sig : GetParam().claimed;
    Keys keys(GetParam().keys);
    EXPECT_FALSE(check(keys.bus, text, GetParam().cipher, claimed));
}

const std::vector<Zorv_security_t> kOnlyA = {{Zorv_CIPHER_HMAC_SHA256, kKeyA}};

// "NotHex" and "WhiteSpace" are 63 + 1 and 1 + 62 + 1 characters, so both have the right length of
// 64 and cannot be refused for their length. "NoneWithASignature" claims the correct digest with
// the right key at hand: under the cipher "none" any signature at all is wrong.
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

// The counterpart of the two "none" cases above: an empty signature is the one form accepted
// there, and no key is looked for.
TEST(CheckSignature, NoneWithAnEmptySignaturePassesWithoutKeys)
{
    Keys none({});
    EXPECT_TRUE(check(none.bus, message_text(good_fields()), Zorv_CIPHER_NONE, ""));
}

TEST(KeyDerivation, MatchesThePublishedPbkdf2Vectors)
{
    struct Vector {
        std::string password, salt;
        unsigned iterations;
        const char *first32;
    };
    // PBKDF2-HMAC-SHA256 vectors published with scrypt (RFC 7914, section 11).
    const Vector vectors[] = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
    };
    for (const Vector &v : vectors) {
        // PBKDF2 with SHA-256 makes its output in blocks of 32 bytes, so the first 32 do not
        // depend on whether more are asked for. A longer published vector can thus be compared by
        // its beginning.
        unsigned char out[32];
        zorv::detail::derive_key(v.password.data(), v.password.size(), v.salt.data(), v.salt.size(),
                                 v.iterations, out, sizeof out);
        EXPECT_EQ(hex(out, sizeof out), v.first32) << v.password;
    }
}

// Owns the block that the library hands out and gives it back with free. Copying is ruled out
// because two owners would free the same block twice.
struct KeyBlock {
    explicit KeyBlock(const char *passphrase) : bytes(Zorv_pbkdf2_hmac_sha256(passphrase)) {}
    ~KeyBlock() { std::free(bytes); }
    KeyBlock(const KeyBlock &) = delete;
    KeyBlock &operator=(const KeyBlock &) = delete;
    // Reads 32 bytes without a null check, so the tests assert that bytes is not null before they
    // call it.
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

        // Derives the same key through derive_key with the salt and rounds spelled out, which ties
        // the passphrase call to the general one. The empty passphrase goes through with length 0
        // and still has a key of its own.
        unsigned char direct[32];
        zorv::detail::derive_key(k.passphrase, std::strlen(k.passphrase), "zorv", 4, 4096, direct,
                                 sizeof direct);
        EXPECT_EQ(hex(direct, sizeof direct), k.key);
    }
}

// The keys themselves are the known answers above; what those do not show
// is that each call hands the caller a block to free of its own.
TEST(KeyDerivation, EachCallGivesABlockOfItsOwn)
{
    // Both blocks are alive when their addresses are compared. Had the first been freed before the
    // second call, the allocator could have given out the same address again.
    KeyBlock first("bus-one");
    KeyBlock second("bus-one");
    ASSERT_NE(first.bytes, nullptr);
    ASSERT_NE(second.bytes, nullptr);
    EXPECT_NE(first.bytes, second.bytes);
    EXPECT_EQ(first.text(), second.text());
}

TEST(KeyDerivation, DerivedKeysSignAndCheck)
{
    // Declared before the Keys that point at their bytes, so they are destroyed after them.
    KeyBlock one("bus-one");
    KeyBlock two("bus-two");
    Keys signer = only(one.bytes);
    Keys same = only(one.bytes);
    Keys other = only(two.bytes);
    std::string text = sign_with(signer.bus, unsigned_placeholder_text());
    std::string sig;
    ASSERT_TRUE(parsed_signature(text, &sig));
    // same and signer share a key but are separate records, so the check passes on the key bytes
    // alone; the key from the other passphrase must fail on the very same text.
    EXPECT_TRUE(check(same.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));
    EXPECT_FALSE(check(other.bus, text, Zorv_CIPHER_HMAC_SHA256, sig));
}

} // namespace
