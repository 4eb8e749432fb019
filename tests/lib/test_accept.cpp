// SPDX-License-Identifier: MIT
// Acceptance: one table of messages against one device, grouped in the
// order in which the decision checks them (targets, age, cipher). Each row
// names every check that it fails; the first of them is the one that
// refuses it.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <json-c/json_tokener.h>
#include <unistd.h>

#include "time_arith.hpp"
#include "signature.hpp"
#include "internal.hpp"
#include "private_bus.hpp"
#include "time_limits.hpp"

using namespace zorv_test;
using zorv::detail::JsonPtr;

namespace {

#define OWN "abcdef01-2345-4678-9abc-def012345678"
#define OWN_UPPER "ABCDEF01-2345-4678-9ABC-DEF012345678"
#define OTHER "abcdef01-2345-4678-9abc-def012345679"
#define OTHER2 "00000000-0000-4000-8000-000000000002"
#define SENDER "00000000-0000-4000-8000-0000000000ff"

constexpr uint32_t kNone = Zorv_CIPHER_NONE;
constexpr uint32_t kHmac = Zorv_CIPHER_HMAC_SHA256;
constexpr uint32_t kBoth = kNone | kHmac;

// A time fixed in advance, or relative to the clock at the decision.
struct When {
    int64_t value;
    bool from_now;
    int64_t at(int64_t now) const
    {
        return from_now ? zorv::detail::saturating_add(now, value) : value;
    }
};
constexpr When at(int64_t value) { return {value, false}; }
constexpr When now_plus(int64_t delta) { return {delta, true}; }

// The checks, in the order of the decision.
enum Check : unsigned { kTargets = 1, kAge = 2, kCipher = 4 };

struct Case {
    const char *name;
    const char *targets;           // the "targets" array as JSON text
    std::optional<When> timestamp; // absent: the header has none (read as 0)
    When age;                      // the device's timestampAge
    uint32_t enabled;              // the device's enabledCiphers
    uint32_t cipher;               // the message's cipher flag
    unsigned fails;                // every check that the row fails
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

constexpr std::nullopt_t kNoStamp = std::nullopt;

const Case kCases[] = {
    // Targets.
    {"EmptyTargetsAreForEveryDevice", "[]", now_plus(0), at(0), kBoth, kNone, 0},
    {"OwnAddress", "[\"" OWN "\"]", now_plus(0), at(0), kBoth, kNone, 0},
    {"OtherAddress", "[\"" OTHER "\"]", now_plus(0), at(0), kBoth, kNone, kTargets},
    {"OwnAmongSeveral", "[\"" OTHER "\",\"" OWN "\",\"" OTHER2 "\"]", now_plus(0), at(0), kBoth,
     kNone, 0},
    {"SeveralOthers", "[\"" OTHER "\",\"" OTHER2 "\"]", now_plus(0), at(0), kBoth, kNone, kTargets},
    {"NonStringsNeverMatch", "[1,null,true,{\"a\":\"" OWN "\"},[\"" OWN "\"]]", now_plus(0), at(0),
     kBoth, kNone, kTargets},
    {"NonStringsArePassedOver", "[7,{\"a\":\"" OWN "\"},\"" OWN "\"]", now_plus(0), at(0), kBoth,
     kNone, 0},
    {"OtherLetterCase", "[\"" OWN_UPPER "\"]", now_plus(0), at(0), kBoth, kNone, kTargets},
    {"OwnMinusLastByte", "[\"abcdef01-2345-4678-9abc-def01234567\"]", now_plus(0), at(0), kBoth,
     kNone, kTargets},
    {"OwnPlusOneByte", "[\"" OWN "0\"]", now_plus(0), at(0), kBoth, kNone, kTargets},
    {"OwnPlusEmbeddedNul", "[\"" OWN "\\u0000\"]", now_plus(0), at(0), kBoth, kNone, kTargets},
    {"EmptyString", "[\"\"]", now_plus(0), at(0), kBoth, kNone, kTargets},
    {"TargetsAgeAndCipherFail", "[\"" OTHER "\"]", kNoStamp, at(60), kHmac, kNone,
     kTargets | kAge | kCipher},
    {"TargetsAndCipherFail", "[\"" OTHER "\"]", now_plus(0), at(0), kNone, kHmac,
     kTargets | kCipher},

    // Age.
    {"ExactlyTheLimit", "[]", now_plus(-60), at(60), kBoth, kNone, 0},
    {"OneSecondOverTheLimit", "[]", now_plus(-61), at(60), kBoth, kNone, kAge},
    {"OneSecondUnderTheLimit", "[]", now_plus(-59), at(60), kBoth, kNone, 0},
    {"StampedInTheFuture", "[]", now_plus(365LL * 86400), at(60), kBoth, kNone, 0},
    {"StampedAtTheEndOf32Bits", "[]", at(kMax32), at(1), kBoth, kNone, 0},
    {"StampedAtTheStartOf32Bits", "[]", at(kMin32), at(60), kBoth, kNone, kAge},
    {"StampedPastTheEndOf32Bits", "[]", at(kMax32 + 1), at(1), kBoth, kNone, 0},
    {"StampedBeforeTheStartOf32Bits", "[]", at(kMin32 - 1), at(60), kBoth, kNone, kAge},
    {"EndOf32BitsLargestLimit", "[]", at(kMax32), at(kMax), kBoth, kNone, 0},
    {"StartOf32BitsLargestLimit", "[]", at(kMin32), at(kMax), kBoth, kNone, 0},
    {"NoStampWithALimit", "[]", kNoStamp, at(60), kBoth, kNone, kAge},
    {"NoStampWithoutALimit", "[]", kNoStamp, at(0), kBoth, kNone, 0},
    {"NoStampLimitJustBelowNow", "[]", kNoStamp, now_plus(-1), kBoth, kNone, kAge},
    {"NoStampLimitEqualToNow", "[]", kNoStamp, now_plus(0), kBoth, kNone, 0},
    {"LimitZeroTakesAnAncientStamp", "[]", at(1), at(0), kBoth, kNone, 0},
    {"LimitZeroTakesTheSmallestStamp", "[]", at(kMin), at(0), kBoth, kNone, 0},
    {"NegativeLimitStampFarEnoughAhead", "[]", now_plus(10), at(-10), kBoth, kNone, 0},
    {"NegativeLimitStampOneSecondShort", "[]", now_plus(9), at(-10), kBoth, kNone, kAge},
    {"NegativeLimitCurrentStamp", "[]", now_plus(0), at(-1), kBoth, kNone, kAge},
    {"NegativeLimitNoStamp", "[]", kNoStamp, at(-1), kBoth, kNone, kAge},
    {"LargestStampLargestLimitSaturates", "[]", at(kMax), at(kMax), kBoth, kNone, 0},
    {"LargestStampNegativeLimit", "[]", at(kMax), at(-1), kBoth, kNone, 0},
    {"LargestStampSmallestLimit", "[]", at(kMax), at(kMin), kBoth, kNone, kAge},
    // The smallest stamp that a 32-bit time_t holds is no older than the
    // largest limit; the smallest of 64 bits is.
    {"SmallestStampLargestLimit", "[]", at(kMin), at(kMax), kBoth, kNone, kTime32 ? 0u : kAge},
    {"SmallestStampSmallestLimitSaturates", "[]", at(kMin), at(kMin), kBoth, kNone, kAge},
    {"SmallestStampMinusOneDoesNotWrap", "[]", at(kMin), at(-1), kBoth, kNone, kAge},
    {"SmallestStampUsualLimit", "[]", at(kMin), at(60), kBoth, kNone, kAge},
    {"CurrentStampLargestLimit", "[]", now_plus(0), at(kMax), kBoth, kNone, 0},
    {"CurrentStampSmallestLimit", "[]", now_plus(0), at(kMin), kBoth, kNone, kAge},
    {"NoStampLargestLimit", "[]", kNoStamp, at(kMax), kBoth, kNone, 0},
    {"AgeAndCipherFail", "[]", now_plus(-61), at(60), kHmac, kNone, kAge | kCipher},

    // Cipher: each enabled set against each cipher of a verified message.
    {"NothingEnabledNone", "[]", now_plus(0), at(0), 0, kNone, kCipher},
    {"NothingEnabledHmac", "[]", now_plus(0), at(0), 0, kHmac, kCipher},
    {"NoneEnabledNone", "[]", now_plus(0), at(0), kNone, kNone, 0},
    {"NoneEnabledHmac", "[]", now_plus(0), at(0), kNone, kHmac, kCipher},
    {"HmacEnabledNone", "[]", now_plus(0), at(0), kHmac, kNone, kCipher},
    {"HmacEnabledHmac", "[]", now_plus(0), at(0), kHmac, kHmac, 0},
    {"BothEnabledNone", "[]", now_plus(0), at(0), kBoth, kNone, 0},
    {"BothEnabledHmac", "[]", now_plus(0), at(0), kBoth, kHmac, 0},
};

const char *check_name(unsigned fails)
{
    if (fails & kTargets)
        return "targets";
    if (fails & kAge)
        return "age";
    if (fails & kCipher)
        return "cipher";
    return "none (accepted)";
}

JsonPtr parse(const char *text)
{
    JsonPtr value(json_tokener_parse(text));
    EXPECT_TRUE(value) << text;
    return value;
}

// The row with the checks in repaired made to pass: every address is
// welcome, no age limit, every cipher enabled.
struct Input {
    const char *targets;
    std::optional<When> timestamp;
    When age;
    uint32_t enabled;
    uint32_t cipher;
};

Input repaired(const Case &c, unsigned checks)
{
    Input in{c.targets, c.timestamp, c.age, c.enabled, c.cipher};
    if (checks & kTargets)
        in.targets = "[]";
    if (checks & kAge)
        in.age = at(0);
    if (checks & kCipher)
        in.enabled = kBoth;
    return in;
}

Zorv_devinfo_t device_for(const Input &in, int64_t now)
{
    Zorv_devinfo_t dev = make_device(OWN, "sensor.temp");
    dev.enabledCiphers = in.enabled;
    dev.timestampAge = in.age.at(now);
    return dev;
}

// Decides with the clock read once; a row that straddles a second is
// decided again, so that "now" means the same second for the row and for
// the library.
bool decide(const Input &in)
{
    JsonPtr targets = parse(in.targets);
    for (;;) {
        int64_t now = zorv::detail::now_seconds();
        Zorv_devinfo_t dev = device_for(in, now);
        // What the caller's time_t holds of the stamp (its end, past 2038,
        // where it has 32 bits).
        time_t stamp = in.timestamp ? as_time(in.timestamp->at(now)) : 0;
        bool accepted = Zorv_accept_msg(&dev, targets.get(), in.cipher, stamp);
        if (zorv::detail::now_seconds() == now)
            return accepted;
    }
}

class Acceptance : public testing::TestWithParam<Case> {};

TEST_P(Acceptance, DecidesAsTheTableSays)
{
    const Case &c = GetParam();
    SCOPED_TRACE(std::string("refused by: ") + check_name(c.fails));

    EXPECT_EQ(decide(repaired(c, 0)), c.fails == 0);

    JsonPtr targets = parse(c.targets);
    EXPECT_EQ(Zorv_targets_match(targets.get(), OWN), (c.fails & kTargets) == 0);

    // Each named check refuses the row on its own, and nothing else does.
    for (unsigned check : {kTargets, kAge, kCipher}) {
        if (c.fails & check) {
            EXPECT_FALSE(decide(repaired(c, c.fails & ~check)))
                << check_name(check) << " alone should refuse";
        }
    }
    EXPECT_TRUE(decide(repaired(c, c.fails))) << "with its failing checks repaired";
}

INSTANTIATE_TEST_SUITE_P(Table, Acceptance, testing::ValuesIn(kCases), case_name);

// What a careless caller hands over after a failed read (NULL), or a
// "targets" value of another type: refused, where json-c would abort.
TEST(AcceptanceOfNoArray, IsRefused)
{
    const char *values[] = {"null", "{}", "{\"0\":\"" OWN "\"}", "\"" OWN "\"", "7", "true"};
    Zorv_devinfo_t dev = make_device(OWN, "sensor.temp");
    for (const char *text : values) {
        SCOPED_TRACE(text);
        JsonPtr value(json_tokener_parse(text));
        EXPECT_FALSE(Zorv_targets_match(value.get(), OWN));
        EXPECT_FALSE(Zorv_accept_msg(&dev, value.get(), kNone, 0));
    }
}

// The same rows, sent as datagrams and decided on what Zorv_read_bus gives
// back; only the rows whose time stamp fits the 32-bit header field.
std::vector<Case> bus_cases()
{
    std::vector<Case> out;
    for (const Case &c : kCases) {
        bool fits = !c.timestamp || c.timestamp->from_now ||
                    (c.timestamp->value >= kMin32 && c.timestamp->value <= kMax32);
        if (fits)
            out.push_back(c);
    }
    return out;
}

const unsigned char kKey[zorv::detail::kKeyLen] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                   12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                   23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::string datagram(const Zorv_businfo_t &bus, const Case &c, std::optional<int64_t> stamp)
{
    bool hmac = c.cipher == kHmac;
    std::string text =
        std::string("{\"header\":{\"version\":\"0.4\",\"source\":\"" SENDER "\",\"targets\":") +
        c.targets +
        ",\"devType\":\"test.probe\",\"msgType\":\"request\",\"action\":"
        "\"ping\",\"cipher\":\"" +
        (hmac ? "hmac-sha256" : "none") + "\",\"signature\":\"" +
        (hmac ? std::string(zorv::detail::kSignatureHexLen, '0') : std::string()) + "\"";
    if (stamp)
        text += ",\"timestamp\":" + std::to_string(*stamp);
    text += "}}";
    if (hmac) {
        EXPECT_TRUE(zorv::detail::compute_signature(&bus, text.data(), kHmac));
    }
    return text;
}

class AcceptanceOnTheBus : public BusTestWithParam<Case> {};

TEST_P(AcceptanceOnTheBus, DecidesOnWhatTheReceiverReturns)
{
    const Case &c = GetParam();
    SCOPED_TRACE(std::string("refused by: ") + check_name(c.fails));
    Zorv_security_t key{kHmac, const_cast<unsigned char *>(kKey)};
    Zorv_businfo_t bus = join_or_fail(kGroup4);
    ASSERT_GE(bus.sfd, 0);
    bus.securities = &key;
    bus.securities_nb = 1;

    JsonPtr expected_targets = parse(c.targets);
    for (;;) {
        int64_t now = zorv::detail::now_seconds();
        std::optional<int64_t> stamp;
        if (c.timestamp)
            stamp = c.timestamp->at(now);
        raw_send(bus, datagram(bus, c, stamp));
        Received r;
        read_message(bus, r);
        ASSERT_TRUE(r.ok) << "the datagram is well formed and verified";
        EXPECT_EQ(r.timestamp, stamp.value_or(0));
        EXPECT_EQ(r.cipher_flag, c.cipher);
        ASSERT_TRUE(json_object_is_type(r.jtargets, json_type_array));
        EXPECT_EQ(json_object_array_length(r.jtargets),
                  json_object_array_length(expected_targets.get()));

        Zorv_devinfo_t dev = device_for(repaired(c, 0), now);
        bool accepted = Zorv_accept_msg(&dev, r.jtargets, r.cipher_flag, r.timestamp);
        if (zorv::detail::now_seconds() != now)
            continue;
        EXPECT_EQ(accepted, c.fails == 0);
        break;
    }
    close(bus.sfd);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptanceOnTheBus, testing::ValuesIn(bus_cases()), case_name);

} // namespace
