// SPDX-License-Identifier: MIT
// Sending: two nodes exchanging messages, the exact text on the wire, the
// sends that must not happen, and datagrams at the size limit.
#include <cctype>
#include <cmath>
#include <memory>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <json-c/json_tokener.h>

#include "json_reference.hpp"
#include "message_support.hpp"

using namespace zorv_test;
using zorv::detail::JsonPtr;

namespace {

enum class Sender { Array, List };

// The result also becomes part of generated test names, where only letters, digits and underscores
// are allowed.
const char *sender_name(Sender s) { return s == Sender::Array ? "Busv" : "Busl"; }

// Sends through the chosen operation; the list form takes up to 3 targets.
bool send(Sender s, const Zorv_businfo_t &bus, const Zorv_devinfo_t &dev, const char *msgType,
          const char *action, json_object *body, const std::vector<const char *> &targets)
{
    if (s == Sender::Array) {
        // The array form finds its end by a null pointer, so the terminator is added to a copy and
        // the callers' lists stay free of it.
        std::vector<const char *> v = targets;
        v.push_back(nullptr);
        return Zorv_write_busv(&bus, &dev, msgType, action, body, v.data());
    }
    // The number of arguments of a variadic call is fixed when it is compiled, so each count of
    // targets needs a call of its own.
    switch (targets.size()) {
    case 0:
        return Zorv_write_busl(&bus, &dev, msgType, action, body, nullptr);
    case 1:
        return Zorv_write_busl(&bus, &dev, msgType, action, body, targets[0], nullptr);
    case 2:
        return Zorv_write_busl(&bus, &dev, msgType, action, body, targets[0], targets[1], nullptr);
    case 3:
        return Zorv_write_busl(&bus, &dev, msgType, action, body, targets[0], targets[1],
                               targets[2], nullptr);
    default:
        ADD_FAILURE() << "too many targets for the list form";
        // The operations release the body they are given. No operation runs on this path, so the
        // body is released here and callers can rely on the same rule.
        json_object_put(body);
        return false;
    }
}

// The caller owns the result. A text that doesn't parse records a failure but still returns null,
// and the test goes on with that null.
json_object *parse(const std::string &text)
{
    json_object *v = json_tokener_parse(text.c_str());
    EXPECT_NE(v, nullptr) << text;
    return v;
}

// An empty string passes, so callers check the length separately. The cast is needed because
// isdigit is undefined for negative char values.
bool is_lower_hex(const std::string &s)
{
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f'))
            return false;
    return true;
}

// Each case picks the operation, the cipher and the multicast group, which also decides between
// IPv4 and IPv6.
struct ExchangeCase {
    Sender sender;
    uint32_t cipher;
    const char *group;
};

void PrintTo(const ExchangeCase &c, std::ostream *os)
{
    *os << sender_name(c.sender) << '/' << c.cipher << '/' << c.group;
}

class Exchange : public BusTestWithParam<ExchangeCase> {};

// What a body of every JSON kind looks like after the trip.
const char *const kRichBody =
    R"({"s":"h\u00e9llo \"q\" \\ \/ \u0001","z":"a\u0000b","i":-9007199254740993,"big":9223372036854775807,)"
    R"("f":2.5,"g":1.0,"t":true,"n":null,"a":[1,[2,{}],"x"],"o":{"k":"v","e":[]}})";

// Sends a message with a body and three targets, checks every header field on both nodes, then
// repeats a shorter check for a message with neither body nor targets.
TEST_P(Exchange, TheOtherNodeReceivesWhatWasSent)
{
    const ExchangeCase &c = GetParam();
    // Both nodes hold the same key, without which the receiver couldn't verify the signed cases.
    Node a(c.group, kKeyA);
    Node b(c.group, kKeyA);
    LogCapture log;
    Zorv_devinfo_t dev = make_device(kSourceA, "sensor.temp");
    dev.sendCipher = c.cipher;
    const char *cipher_name = c.cipher == Zorv_CIPHER_NONE ? "none" : "hmac-sha256";

    ReleaseCount count;
    // The expected body is parsed separately, because the send releases the one it is given.
    JsonPtr expected_body(parse(kRichBody));
    // The stamp is taken somewhere inside the send. Reading the clock on both sides gives bounds
    // that hold even when the second changes in between.
    int64_t before = std::time(nullptr);
    ASSERT_TRUE(send(c.sender, a.bus, dev, "get", "status", count.watched(parse(kRichBody)),
                     {"t1", kSourceB, "t3"}));
    int64_t after = std::time(nullptr);
    EXPECT_EQ(count.released, 1) << "the body is released by the send";

    // The sender's own socket gets the message back like any other node.
    for (Node *node : {&b, &a}) {
        SCOPED_TRACE(node == &b ? "other node" : "own loop-back");
        Received r;
        read_arrived(node->bus, r);
        ASSERT_TRUE(r.ok);
        EXPECT_STREQ(r.version, "0.4");
        EXPECT_STREQ(r.source, kSourceA);
        EXPECT_STREQ(r.devType, "sensor.temp");
        EXPECT_STREQ(r.msgType, "get");
        EXPECT_STREQ(r.action, "status");
        EXPECT_STREQ(r.cipher, cipher_name);
        EXPECT_EQ(r.cipher_flag, c.cipher);
        if (c.cipher == Zorv_CIPHER_NONE) {
            EXPECT_STREQ(r.signature, "");
        } else {
            // SHA-256 yields 32 bytes, which makes 64 hex digits.
            EXPECT_EQ(std::strlen(r.signature), 64u);
            EXPECT_TRUE(is_lower_hex(r.signature)) << r.signature;
        }
        EXPECT_GE(r.timestamp, before);
        EXPECT_LE(r.timestamp, after);

        ASSERT_TRUE(json_object_is_type(r.jtargets, json_type_array));
        // The length is asserted first, so that the loop below doesn't index past the end of a
        // shorter list.
        ASSERT_EQ(json_object_array_length(r.jtargets), 3u);
        const char *want[] = {"t1", kSourceB, "t3"};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(r.jtargets, i)), want[i]);

        json_object *body = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "body", &body));
        // The comparison goes by value and ignores the order of keys. It covers the hard parts of
        // the body: an embedded NUL, an integer beyond 2^53 and the largest int64.
        EXPECT_TRUE(json_object_equal(body, expected_body.get()))
            << json_object_to_json_string(body);
    }

    // No body and no targets.
    ASSERT_TRUE(send(c.sender, a.bus, dev, "notify", "alive", nullptr, {}));
    Received r;
    read_arrived(b.bus, r);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.msgType, "notify");
    EXPECT_STREQ(r.action, "alive");
    ASSERT_TRUE(json_object_is_type(r.jtargets, json_type_array));
    EXPECT_EQ(json_object_array_length(r.jtargets), 0u);
    // A body sent as JSON null would still count as a present key. The lookup tests the key
    // itself, so it tells the two apart.
    EXPECT_FALSE(json_object_object_get_ex(r.jmsg, "body", nullptr)) << "no \"body\" key";
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    SendersAndCiphers, Exchange,
    testing::Values(ExchangeCase{Sender::Array, Zorv_CIPHER_NONE, kGroup4},
                    ExchangeCase{Sender::Array, Zorv_CIPHER_HMAC_SHA256, kGroup4},
                    ExchangeCase{Sender::List, Zorv_CIPHER_NONE, kGroup4},
                    ExchangeCase{Sender::List, Zorv_CIPHER_HMAC_SHA256, kGroup4},
                    ExchangeCase{Sender::Array, Zorv_CIPHER_HMAC_SHA256, kGroup6},
                    ExchangeCase{Sender::List, Zorv_CIPHER_NONE, kGroup6}),
    [](const auto &param_info) {
        // The group is compared by address, which works because the table uses the same constants.
        // Each name must be unique within the suite.
        const ExchangeCase &c = param_info.param;
        return std::string(sender_name(c.sender)) +
               (c.cipher == Zorv_CIPHER_NONE ? "None" : "Hmac") +
               (c.group == kGroup4 ? "IPv4" : "IPv6");
    });

struct WireCase {
    Sender sender;
    uint32_t cipher;
};

void PrintTo(const WireCase &c, std::ostream *os) { *os << sender_name(c.sender) << c.cipher; }

class WireText : public BusTestWithParam<WireCase> {};

// Reads the datagram as raw bytes and rebuilds the whole expected text around the time stamp, so
// that a change in spacing, key order or number format shows up.
TEST_P(WireText, IsCompactInTheSendersKeyOrder)
{
    const WireCase &c = GetParam();
    Node a(kGroup4, kKeyA);
    RawMember raw(kGroup4);
    ASSERT_GE(raw.fd, 0);
    Zorv_devinfo_t dev = make_device(kSourceA, "lamp.rgb");
    dev.sendCipher = c.cipher;

    // Already in compact form, so the same text can serve as input and as expected output. The 1.0
    // must keep its decimal, or it would read back as an integer.
    const std::string body = R"({"k":"v w","n":[1,2.5,1.0,-0.5],"o":{}})";
    int64_t before = std::time(nullptr);
    ASSERT_TRUE(send(c.sender, a.bus, dev, "reply", "getState", parse(body), {"t1", "t2"}));
    int64_t after = std::time(nullptr);
    std::string wire = raw_receive(raw.fd);
    ASSERT_FALSE(wire.empty());

    // The time stamp is the one field not known beforehand.
    std::size_t ts_at = wire.find("\"timestamp\":");
    ASSERT_NE(ts_at, std::string::npos) << wire;
    // 12 is the length of "timestamp": with its quotes and colon. The stamp is the last header
    // field, so the next closing brace ends it.
    ts_at += 12;
    std::size_t ts_end = wire.find('}', ts_at);
    std::string ts = wire.substr(ts_at, ts_end - ts_at);
    // An empty text would make stoll throw, so the test stops here first.
    ASSERT_FALSE(ts.empty());
    int64_t stamp = std::stoll(ts);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    std::string source = std::string("\"source\":\"") + kSourceA + "\",";
    std::string targets = "\"targets\":[\"t1\",\"t2\"],";
    bool signed_msg = c.cipher == Zorv_CIPHER_HMAC_SHA256;
    // The two operations differ in one place of the header: the array form writes source before
    // targets, the list form targets before source. The signature is a parameter because the
    // signed case needs this text twice.
    auto text_with = [&](const std::string &signature) {
        return std::string("{\"header\":{\"version\":\"0.4\",") +
               (c.sender == Sender::Array ? source + targets : targets + source) +
               "\"devType\":\"lamp.rgb\",\"msgType\":\"reply\",\"action\":\"getState\","
               "\"cipher\":\"" +
               (signed_msg ? "hmac-sha256" : "none") + "\",\"signature\":\"" + signature +
               "\",\"timestamp\":" + ts + "},\"body\":" + body + "}";
    };

    if (!signed_msg) {
        EXPECT_EQ(wire, text_with(""));
        return;
    }
    std::size_t sig_at = wire.find("\"signature\":\"");
    ASSERT_NE(sig_at, std::string::npos);
    // 13 is the length of "signature":" up to and including the opening quote. The check for a
    // closing quote 64 characters later shows that the signature isn't longer.
    std::string sig = wire.substr(sig_at + 13, 64);
    EXPECT_TRUE(is_lower_hex(sig)) << sig;
    EXPECT_EQ(wire[sig_at + 13 + 64], '"');
    // The signature can't cover itself, so it is computed over the message with 64 zeros in its
    // place. The zeros have the same length as the digits that replace them, so nothing else in
    // the text moves.
    EXPECT_EQ(sig, hmac_hex(kKeyA, text_with(kZeros64))) << "HMAC of the text with 64 zeros";
    EXPECT_EQ(wire, text_with(sig));
}

INSTANTIATE_TEST_SUITE_P(SendersAndCiphers, WireText,
                         testing::Values(WireCase{Sender::Array, Zorv_CIPHER_NONE},
                                         WireCase{Sender::Array, Zorv_CIPHER_HMAC_SHA256},
                                         WireCase{Sender::List, Zorv_CIPHER_NONE},
                                         WireCase{Sender::List, Zorv_CIPHER_HMAC_SHA256}),
                         [](const auto &param_info) {
                             return std::string(sender_name(param_info.param.sender)) +
                                    (param_info.param.cipher == Zorv_CIPHER_NONE ? "None" : "Hmac");
                         });

// Sets the process-wide number format of the serializer for its lifetime.
struct DoubleFormat {
    explicit DoubleFormat(const char *format)
    {
        json_c_set_serialization_double_format(format, JSON_C_OPTION_GLOBAL);
    }
    // A null format brings back json-c's default. Without it the setting would leak into later
    // tests of the same process.
    ~DoubleFormat() { json_c_set_serialization_double_format(nullptr, JSON_C_OPTION_GLOBAL); }
    // A copy would reset the format when it is destroyed, while the original is still meant to be
    // in force.
    DoubleFormat(const DoubleFormat &) = delete;
    DoubleFormat &operator=(const DoubleFormat &) = delete;
};

TEST(FloatText, OnlyTheListFormDropsTrailingZeros)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node a(kGroup4);
    RawMember raw(kGroup4);
    ASSERT_GE(raw.fd, 0);
    Zorv_devinfo_t dev = make_device(kSourceA);
    // A fixed number of decimals, so that there are zeros to drop.
    DoubleFormat format("%.4f");
    // Builds a new body for each call, because each send releases the one it gets. JsonPtr owns
    // the object until release() hands it over.
    auto body = [] {
        JsonPtr b(json_object_new_object());
        json_object_object_add(b.get(), "f", json_object_new_double(2.5));
        json_object_object_add(b.get(), "g", json_object_new_double(3.0));
        json_object_object_add(b.get(), "i", json_object_new_int(10));
        return b.release();
    };
    // 8 is the length of ,"body": with its comma and colon. The result runs to the end of the
    // datagram, so the expected texts end with two braces, the body's and the message's.
    auto body_text = [](const std::string &wire) {
        std::size_t at = wire.find(",\"body\":");
        return at == std::string::npos ? std::string() : wire.substr(at + 8);
    };
    ASSERT_TRUE(send(Sender::Array, a.bus, dev, "put", "values", body(), {}));
    EXPECT_EQ(body_text(raw_receive(raw.fd)), R"({"f":2.5000,"g":3.0000,"i":10}})");
    ASSERT_TRUE(send(Sender::List, a.bus, dev, "put", "values", body(), {}));
    // 2.5000 becomes 2.5, but 3.0000 becomes 3.0: one zero stays after the point, so the number is
    // still a double. The integer 10 keeps its zero.
    EXPECT_EQ(body_text(raw_receive(raw.fd)), R"({"f":2.5,"g":3.0,"i":10}})");
}

// Both senders write every number as standard JSON that reads back as the
// value sent: exponents whole under the list form's no-zero rule (json-c's
// own flag cuts them), lax number texts of a parsed body as their value,
// NaN and the infinities as null; with and without a number format set.
TEST(FloatText, EverySenderWritesNumbersThatReadBackEqual)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node a(kGroup4);
    RawMember raw(kGroup4);
    ASSERT_GE(raw.fd, 0);
    Zorv_devinfo_t dev = make_device(kSourceA);
    // Most of these have exponents that end in zero, such as e-10 and e300, where dropping
    // trailing zeros carelessly would change the value. None needs more than three significant
    // digits, so "%.4e" loses nothing.
    const double values[] = {1.5e-10, 2.5e-200, 1.5e300, 1e-100, 7e-10, 1e20, 4.25e-30, 0.5};
    auto body = [&] {
        // These forms aren't standard JSON, but json-c's default parser accepts them and keeps the
        // original text of the finite ones.
        JsonPtr b(json_tokener_parse(R"({"lax":[1.,01.5,1.e5,-.5],"none":[NaN,-Infinity]})"));
        json_object *d = json_object_new_array();
        for (double v : values)
            json_object_array_add(d, json_object_new_double(v));
        // The add passes ownership of d to the body, so d needs no release of its own.
        json_object_object_add(b.get(), "d", d);
        return b.release();
    };
    // The cast gives the list a single element type; a bare nullptr beside string literals
    // wouldn't deduce.
    for (const char *format : {static_cast<const char *>(nullptr), "%.4e", "%.17g"}) {
        // Declared inside the loop, so each format is reset at the end of its pass. The first pass
        // sets none and runs with the default.
        std::unique_ptr<DoubleFormat> set;
        if (format != nullptr)
            set = std::make_unique<DoubleFormat>(format);
        for (Sender sender : {Sender::Array, Sender::List}) {
            SCOPED_TRACE(std::string(sender_name(sender)) + " " + (format ? format : "standard"));
            ASSERT_TRUE(send(sender, a.bus, dev, "put", "values", body(), {}));
            std::string wire = raw_receive(raw.fd);
            EXPECT_TRUE(zorv_fuzz::is_strict_json(wire)) << wire;
            JsonPtr got(json_tokener_parse(wire.c_str()));
            json_object *b = nullptr, *d = nullptr, *lax = nullptr, *none = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(got.get(), "body", &b)) << wire;
            ASSERT_TRUE(json_object_object_get_ex(b, "d", &d));
            ASSERT_EQ(json_object_array_length(d), std::size(values));
            for (std::size_t i = 0; i < std::size(values); ++i) {
                double back = json_object_get_double(json_object_array_get_idx(d, i));
                // The tolerance is relative: for 1e-100 it is 1e-115. A fixed one would accept
                // zero in place of the tiny values. It needs no absolute value because all the
                // values are positive.
                EXPECT_LE(std::fabs(back - values[i]), 1e-15 * values[i])
                    << values[i] << " came as "
                    << json_object_get_string(json_object_array_get_idx(d, i));
            }
            // The parser keeps the text of each double it reads, so printing the array shows what
            // was on the wire and not the format set at the moment. 01.5 must have become 1.5, and
            // 1.e5 must have become 100000.0.
            ASSERT_TRUE(json_object_object_get_ex(b, "lax", &lax));
            // A kept text gives way to its value in the standard format.
            EXPECT_STREQ(json_object_to_json_string_ext(lax, JSON_C_TO_STRING_PLAIN),
                         "[1.0,1.5,100000.0,-0.5]");
            ASSERT_TRUE(json_object_object_get_ex(b, "none", &none));
            EXPECT_STREQ(json_object_to_json_string_ext(none, JSON_C_TO_STRING_PLAIN),
                         "[null,null]");
        }
    }
}

// A combination of cipher and keys with which no message can be sent.
struct RefusedCase {
    const char *name;
    uint32_t cipher;
    std::vector<Zorv_security_t> keys;
    // Kept apart from the size of keys so that the two can disagree: a count of 1 with no keys, or
    // a count of 1 that hides the second of two.
    uint32_t keys_nb; // securities_nb, whatever keys holds
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class SendRefused : public BusTestWithParam<RefusedCase> {};

// Tries both operations with the unusable setup, then sends one plain message to prove that the
// socket stayed empty until then.
TEST_P(SendRefused, SendsNothingSaysNothingAndReleasesTheBody)
{
    const RefusedCase &c = GetParam();
    Node a(kGroup4);
    RawMember raw(kGroup4);
    ASSERT_GE(raw.fd, 0);
    std::vector<Zorv_security_t> keys = c.keys;
    // An empty list becomes a null pointer while the count stays as given, so
    // SignedWithNullKeysAndACount really pairs null with 1.
    a.bus.securities = keys.empty() ? nullptr : keys.data();
    a.bus.securities_nb = c.keys_nb;
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = c.cipher;

    for (Sender s : {Sender::Array, Sender::List}) {
        SCOPED_TRACE(sender_name(s));
        LogCapture log;
        ReleaseCount count;
        // A refusal has to release the body just as a successful send does, or callers would need
        // to know the outcome to manage it.
        EXPECT_FALSE(
            send(s, a.bus, dev, "get", "ping", count.watched(parse(R"({"x":[1,2,3]})")), {"t1"}));
        EXPECT_EQ(count.released, 1);
        EXPECT_EQ(log.text(), "");
    }
    // A send that works afterwards shows the bus itself is fine.
    dev.sendCipher = Zorv_CIPHER_NONE;
    // Nothing has been read from the raw socket yet. Had a refused send gone out, its "ping" would
    // be the first datagram in the queue, ahead of this marker. The plain cipher needs no key, so
    // this works with every case's keys.
    ASSERT_TRUE(send(Sender::List, a.bus, dev, "get", "marker", nullptr, {}));
    std::string first = raw_receive(raw.fd);
    EXPECT_NE(first.find("\"marker\""), std::string::npos) << "something else was sent: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendRefused,
    testing::Values(
        RefusedCase{"SignedWithoutKeys", Zorv_CIPHER_HMAC_SHA256, {}, 0},
        RefusedCase{"SignedWithNullKeysAndACount", Zorv_CIPHER_HMAC_SHA256, {}, 1},
        RefusedCase{
            "SignedWithOnlyANoneEntry", Zorv_CIPHER_HMAC_SHA256, {{Zorv_CIPHER_NONE, kKeyA}}, 1},
        RefusedCase{"SignedWithTheKeyPastTheCount",
                    Zorv_CIPHER_HMAC_SHA256,
                    {{Zorv_CIPHER_NONE, kKeyA}, {Zorv_CIPHER_HMAC_SHA256, kKeyA}},
                    1},
        RefusedCase{"CipherZero", 0, {{Zorv_CIPHER_HMAC_SHA256, kKeyA}}, 1},
        RefusedCase{"BothCipherBits",
                    Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256,
                    {{Zorv_CIPHER_HMAC_SHA256, kKeyA}},
                    1},
        RefusedCase{"CipherFour", 4, {{4, kKeyA}}, 1},
        RefusedCase{"CipherHighBit", 0x80000000u, {{Zorv_CIPHER_HMAC_SHA256, kKeyA}}, 1}),
    case_name);

struct SizeCase {
    const char *group;
    std::size_t largest; // the largest UDP payload of the family
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.group; }

class SizeLimit : public BusTestWithParam<SizeCase> {};

// Each x takes one byte in the JSON text, without escapes, so the datagram grows by exactly pad
// bytes.
json_object *padded_body(std::size_t pad)
{
    JsonPtr body(json_object_new_object());
    json_object_object_add(
        body.get(), "pad",
        json_object_new_string_len(std::string(pad, 'x').c_str(), static_cast<int>(pad)));
    return body.release();
}

// Measures a message with empty padding, fills it up to the exact limit, then goes over the limit
// by one byte and by many.
TEST_P(SizeLimit, TheLargestDatagramRoundTripsOneByteMoreIsRefused)
{
    const SizeCase &c = GetParam();
    Node a(c.group, kKeyA);
    Node b(c.group, kKeyA);
    RawMember raw(c.group);
    ASSERT_GE(raw.fd, 0);
    LogCapture log;
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;

    // The size of everything but the padding.
    ASSERT_TRUE(Zorv_write_busl(&a.bus, &dev, "put", "blob", padded_body(0), kSourceB, nullptr));
    // This size carries over to the next sends because the other fields keep their width: the
    // signature is 64 digits whatever the content, and the time stamp keeps its number of digits.
    std::size_t overhead = raw_receive(raw.fd).size();
    ASSERT_GT(overhead, 0u);
    // The sizes are unsigned, so the subtraction below would wrap around if the overhead were the
    // larger one.
    ASSERT_LT(overhead, c.largest);
    // With an overhead of 400 bytes, for example, IPv4 would leave 65507 - 400 = 65107 bytes of
    // padding.
    std::size_t pad = c.largest - overhead;
    Received r;
    // Takes the small message off b's queue, so that the next read there gets the large one.
    read_arrived(b.bus, r);
    ASSERT_TRUE(r.ok);

    ASSERT_TRUE(Zorv_write_busl(&a.bus, &dev, "put", "blob", padded_body(pad), kSourceB, nullptr));
    EXPECT_EQ(raw_receive(raw.fd).size(), c.largest);
    read_arrived(b.bus, r);
    ASSERT_TRUE(r.ok) << "a datagram of " << c.largest << " bytes verifies";
    json_object *body = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "body", &body));
    json_object *got = json_object_object_get(body, "pad");
    ASSERT_EQ(static_cast<std::size_t>(json_object_get_string_len(got)), pad);
    EXPECT_EQ(std::string(json_object_get_string(got)), std::string(pad, 'x'));
    EXPECT_EQ(log.text(), "");

    // The first is the smallest excess. The second makes the IPv4 text 65507 + 70000 = 135507
    // bytes long, more than twice the limit.
    for (std::size_t extra : {std::size_t{1}, std::size_t{70000}}) {
        SCOPED_TRACE(extra);
        // Each pass must log exactly one line, so the text of the pass before is dropped.
        log.clear();
        ReleaseCount count;
        // The temporary vector lives until the end of the full expression, so its pointer stays
        // valid during the call.
        EXPECT_FALSE(Zorv_write_busv(&a.bus, &dev, "put", "blob",
                                     count.watched(padded_body(pad + extra)),
                                     std::vector<const char *>{kSourceB, nullptr}.data()));
        EXPECT_EQ(count.released, 1);
        EXPECT_EQ(log.text(),
                  std::string("Error while sending message: ") + std::strerror(EMSGSIZE) + "\n");
    }
    // Both accepted datagrams were read from this socket above, so anything that arrives now would
    // come from a refused send.
    EXPECT_TRUE(raw_receive(raw.fd, 200).empty()) << "nothing left for the refused sends";
}

// A 16-bit length allows 65535 bytes. In IPv4 it includes the 20-byte IP header and the 8-byte UDP
// header, leaving 65507; in IPv6 it leaves out the fixed IP header, so only the 8 bytes of UDP
// come off, giving 65527.
INSTANTIATE_TEST_SUITE_P(Families, SizeLimit,
                         testing::Values(SizeCase{kGroup4, 65507}, SizeCase{kGroup6, 65527}),
                         [](const auto &param_info) {
                             return param_info.param.group == kGroup4 ? "IPv4" : "IPv6";
                         });

} // namespace
