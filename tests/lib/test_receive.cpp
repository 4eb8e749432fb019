// SPDX-License-Identifier: MIT
// Receiving: every structural check with its log lines, the silent
// refusals, the signature as the receiver locates it, and 64-bit times.
#include <algorithm>
#include <cctype>
#include <climits>

#include <fcntl.h>

#include <json-c/json_tokener.h>

#include "message_support.hpp"
#include "time_limits.hpp"

using namespace zorv_test;
using zorv::detail::JsonPtr;

namespace {

// Not a valid pointer of the library's: shows which outputs were written.
char sentinel_byte;
const char *const kSentinel = &sentinel_byte;
json_object *const kSentinelJson = reinterpret_cast<json_object *>(&sentinel_byte);

// Zorv_read_bus on a datagram that has arrived, with every output preset.
void read_preset(const Zorv_businfo_t &bus, Received &r)
{
    ASSERT_TRUE(wait_readable(bus.sfd, 2000)) << "no datagram arrived";
    r.release();
    r.jmsg = r.jtargets = kSentinelJson;
    r.version = r.source = r.msgType = r.devType = r.action = r.cipher = r.signature = kSentinel;
    r.cipher_flag = 0;
    r.timestamp = -7;
    read_bus(bus, r);
}

std::string json_error(json_tokener_error err)
{
    return std::string("JSON error: ") + json_tokener_error_desc(err) + "\n";
}

const std::string kLine1 = "Invalid Zorv header\n";
std::string invalid(const char *key)
{
    return std::string("Invalid '") + key + "' in Zorv header\n";
}

// Checks 2 to 9: what a header that is missing or not an object gives.
std::vector<std::string> checks_2_to_9()
{
    std::vector<std::string> out;
    for (const char *k :
         {"version", "source", "targets", "devType", "msgType", "action", "cipher", "signature"})
        out.push_back(invalid(k));
    return out;
}

std::vector<std::string> all_nine()
{
    std::vector<std::string> out = checks_2_to_9();
    out.insert(out.begin(), kLine1);
    return out;
}

// count nested arrays as the body of an otherwise valid message.
std::string nested_body(int count)
{
    return std::string(static_cast<std::size_t>(count), '[') +
           std::string(static_cast<std::size_t>(count), ']');
}

Fields hmac_fields(const std::string &sig)
{
    return with(with(good_fields(), "cipher", "\"hmac-sha256\""), "signature", quoted(sig));
}

// A message signed with key: the signature is the last header field.
std::string signed_message(const Fields &fields_before_signature, const unsigned char *key,
                           const std::string &body = "")
{
    std::string head = "{\"header\":" + header_text(fields_before_signature);
    head.back() = ',';
    std::string after = "\"}" + (body.empty() ? "" : ",\"body\":" + body) + "}";
    return signed_text(head + "\"signature\":\"", after, key);
}

Fields unsigned_part(const Fields &f)
{
    return with(without(f, "signature"), "cipher", "\"hmac-sha256\"");
}

struct RxCase {
    const char *name;
    std::string datagram;
    std::vector<std::string> lines; // the log, in order
    bool accepted = false;
    int64_t timestamp = 0; // when accepted
};

void PrintTo(const RxCase &c, std::ostream *os) { *os << c.name; }

RxCase refused(const char *name, std::string datagram, std::vector<std::string> lines = {})
{
    return {name, std::move(datagram), std::move(lines), false, 0};
}

RxCase accepted(const char *name, std::string datagram, int64_t timestamp)
{
    return {name, std::move(datagram), {}, true, timestamp};
}

std::vector<RxCase> receive_cases()
{
    const Fields good = good_fields();
    const std::string msg = message_text(good, R"({"n":1})");
    std::string src36 = kSourceA;
    std::vector<RxCase> c = {
        // Accepted.
        accepted("Valid", msg, 1700000000),
        accepted("NoTimestampReadsZero", message_text(without(good, "timestamp")), 0),
        accepted("OtherKeyOrderAndWhiteSpace",
                 " {\n\t\"body\" : [1, {\"x\" : null}] ,\r\n \"header\" : {\t\"timestamp\" : 5 ,"
                 " \"signature\" : \"\" , \"cipher\":\"none\", \"action\" :\"ping\",\n"
                 "\"msgType\": \"get\" ,\"devType\":\"d.t\", \"targets\" : [ ] ,\"source\": \"" +
                     src36 + "\",\"version\"\n:\n\"0.4\" } }\n",
                 5),
        accepted("BytesAfterTheValue", msg + " \n trailing", 1700000000),
        accepted("NumberBody", message_text(good, "42"), 1700000000),
        accepted("NullBody", message_text(good, "null"), 1700000000),
        accepted("StringBody", message_text(good, "\"text\""), 1700000000),
        accepted("TargetsOfNumbers", message_text(with(good, "targets", "[1,2.5,null]")),
                 1700000000),
        accepted("NegativeTimestamp", message_text(with(good, "timestamp", "-12")), -12),
        // Past the 64-bit range the parser's integer saturates (and then
        // meets the end of a 32-bit time_t, where it has 32 bits).
        accepted("TimestampPastInt64", message_text(with(good, "timestamp", "9223372036854775808")),
                 as_time(INT64_MAX)),
        // The message object and 31 arrays: 32 levels, the parser's limit.
        accepted("Nested32Deep", message_text(good, nested_body(31)), 1700000000),
        accepted("SignedWithTheBusKey", signed_message(unsigned_part(good), kKeyA, "{\"n\":1}"),
                 1700000000),

        // Not a message at all.
        refused("ZeroBytes", "", {json_error(json_tokener_continue)}),
        refused("CutInTheMiddle", msg.substr(0, msg.size() / 2),
                {json_error(json_tokener_continue)}),
        refused("CutBeforeTheLastBrace", msg.substr(0, msg.size() - 1),
                {json_error(json_tokener_continue)}),
        refused("NotJson", "hello", {json_error(json_tokener_error_parse_unexpected)}),
        refused("Nested33Deep", message_text(good, nested_body(32)),
                {json_error(json_tokener_error_depth)}),
        refused("Array", "[1,2]", all_nine()),
        refused("String", "\"header\"", all_nine()),
        refused("EmptyObject", "{}", all_nine()),
        refused("NoHeader", "{\"body\":{\"header\":{}}}", all_nine()),
        refused("HeaderIsEmpty", "{\"header\":{}}", checks_2_to_9()),
        refused("HeaderIsAnArray", "{\"header\":[1]}", checks_2_to_9()),
        refused("HeaderIsNull", "{\"header\":null}", checks_2_to_9()),
        refused("HeaderIsAString", "{\"header\":\"version\"}", checks_2_to_9()),

        // A header of a version alone: each field after it missing, each
        // named (a missing time stamp counts as 0).
        refused("OnlyAVersion", "{\"header\":{\"version\":\"0.4\"}}",
                {invalid("source"), invalid("targets"), invalid("devType"), invalid("msgType"),
                 invalid("action"), invalid("cipher"), invalid("signature")}),
        // One field missing or of the wrong type.
        refused("NoVersion", message_text(without(good, "version")), {invalid("version")}),
        refused("NumericVersion", message_text(with(good, "version", "0.4")), {invalid("version")}),
        refused("NoSource", message_text(without(good, "source")), {invalid("source")}),
        refused("NumericSource", message_text(with(good, "source", "1")), {invalid("source")}),
        refused("NoTargets", message_text(without(good, "targets")), {invalid("targets")}),
        refused("TargetsString", message_text(with(good, "targets", quoted(kSourceA))),
                {invalid("targets")}),
        refused("TargetsObject", message_text(with(good, "targets", "{}")), {invalid("targets")}),
        refused("TargetsNull", message_text(with(good, "targets", "null")), {invalid("targets")}),
        refused("NoDevType", message_text(without(good, "devType")), {invalid("devType")}),
        refused("NumericDevType", message_text(with(good, "devType", "7")), {invalid("devType")}),
        refused("NoMsgType", message_text(without(good, "msgType")), {invalid("msgType")}),
        refused("ArrayMsgType", message_text(with(good, "msgType", "[\"get\"]")),
                {invalid("msgType")}),
        refused("NoAction", message_text(without(good, "action")), {invalid("action")}),
        refused("ObjectAction", message_text(with(good, "action", "{}")), {invalid("action")}),
        refused("NoCipher", message_text(without(good, "cipher")), {invalid("cipher")}),
        refused("BooleanCipher", message_text(with(good, "cipher", "true")), {invalid("cipher")}),
        refused("NoSignature", message_text(without(good, "signature")), {invalid("signature")}),
        refused("NullSignature", message_text(with(good, "signature", "null")),
                {invalid("signature")}),
        refused("FloatTimestamp", message_text(with(good, "timestamp", "1700000000.0")),
                {invalid("timestamp")}),
        refused("StringTimestamp", message_text(with(good, "timestamp", "\"1700000000\"")),
                {invalid("timestamp")}),
        refused("NullTimestamp", message_text(with(good, "timestamp", "null")),
                {invalid("timestamp")}),
        refused("VersionAndTimestamp",
                message_text(with(with(good, "version", "4"), "timestamp", "false")),
                {invalid("version"), invalid("timestamp")}),
        refused("EveryFieldWrong",
                message_text({{"timestamp", "[]"},
                              {"signature", "0"},
                              {"cipher", "0"},
                              {"action", "0"},
                              {"msgType", "0"},
                              {"devType", "0"},
                              {"targets", "0"},
                              {"source", "0"},
                              {"version", "0"}}),
                {invalid("version"), invalid("source"), invalid("targets"), invalid("devType"),
                 invalid("msgType"), invalid("action"), invalid("cipher"), invalid("signature"),
                 invalid("timestamp")}),

        // Well formed but refused without a word.
        refused("OtherVersion", message_text(with(good, "version", "\"0.5\""))),
        refused("VersionWithASpace", message_text(with(good, "version", "\"0.4 \""))),
        refused("VersionWithANul", message_text(with(good, "version", "\"0.4\\u0000\""))),
        refused("SourceOf35", message_text(with(good, "source", quoted(src36.substr(1))))),
        refused("SourceOf37", message_text(with(good, "source", quoted(src36 + "0")))),
        refused("EmptySource", message_text(with(good, "source", "\"\""))),
        // 36 bytes of JSON string, but a C caller would hold "abc".
        refused("SourceWithANul",
                message_text(with(good, "source", "\"abc\\u0000" + src36.substr(4) + "\""))),
        refused("UnknownCipher", message_text(with(good, "cipher", "\"aes-gcm\""))),
        refused("CipherInUpperCase", message_text(with(good, "cipher", "\"NONE\""))),
        refused("CipherWithANul", message_text(with(good, "cipher", "\"none\\u0000\""))),
        refused("NoneWithASignature", message_text(with(good, "signature", "\"0\""))),
        // Empty means the whole JSON string, as for "version" and "cipher".
        refused("NoneWithANulSignature", message_text(with(good, "signature", "\"\\u0000x\""))),
        refused("SignedWithAnotherKey", signed_message(unsigned_part(good), kKeyB)),
        refused("SignatureNotHex", message_text(hmac_fields(std::string(63, 'a') + "x"))),
        refused("SignatureOf63", message_text(hmac_fields(std::string(63, 'a')))),
        refused("SignatureOf65", message_text(hmac_fields(std::string(65, 'a')))),
    };
    return c;
}

class ReadBus : public BusTestWithParam<RxCase> {};

TEST_P(ReadBus, GivesItsLinesAndResult)
{
    const RxCase &c = GetParam();
    Node node(kGroup4, kKeyA);
    for (bool logging : {true, false}) {
        SCOPED_TRACE(logging ? "with a log sink" : "without a log sink");
        std::unique_ptr<LogCapture> log;
        if (logging)
            log = std::make_unique<LogCapture>();
        ASSERT_EQ(Zorv_error_log != nullptr, logging);
        raw_send(node.bus, c.datagram);
        Received r;
        read_preset(node.bus, r);
        EXPECT_EQ(r.ok, c.accepted);
        if (log) {
            EXPECT_EQ(lines_of(log->text()), c.lines);
        }

        if (c.accepted) {
            ASSERT_NE(r.jmsg, nullptr);
            EXPECT_STREQ(r.version, "0.4");
            EXPECT_STREQ(r.source, kSourceA);
            EXPECT_TRUE(json_object_is_type(r.jtargets, json_type_array));
            EXPECT_EQ(r.timestamp, c.timestamp);
            continue;
        }
        // Nothing is left pointing into the released message.
        EXPECT_EQ(r.jmsg, nullptr);
        bool parsed = c.lines.empty() || c.lines[0].rfind("JSON error: ", 0) != 0;
        if (parsed) {
            EXPECT_EQ(r.jtargets, nullptr);
            for (const char *p :
                 {r.version, r.source, r.msgType, r.devType, r.action, r.cipher, r.signature})
                EXPECT_EQ(p, nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ReadBus, testing::ValuesIn(receive_cases()), case_name);

class Receive : public BusTest {};

TEST_F(Receive, OutputsOfAnAcceptedMessageLiveInsideIt)
{
    LogCapture log;
    Node node(kGroup6, kKeyA);
    Fields f = with(with(good_fields(), "targets", "[\"t1\",7,\"t2\"]"), "devType", "\"lamp.rgb\"");
    raw_send(node.bus, signed_message(unsigned_part(f), kKeyA, "{\"on\":true}"));
    Received r;
    read_preset(node.bus, r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(log.text(), "");

    json_object *header = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "header", &header));
    auto field = [&](const char *key) {
        json_object *v = nullptr;
        json_object_object_get_ex(header, key, &v);
        return v;
    };
    EXPECT_EQ(r.version, json_object_get_string(field("version")));
    EXPECT_EQ(r.source, json_object_get_string(field("source")));
    EXPECT_EQ(r.jtargets, field("targets"));
    EXPECT_STREQ(r.msgType, "get");
    EXPECT_EQ(r.msgType, json_object_get_string(field("msgType")));
    EXPECT_STREQ(r.devType, "lamp.rgb");
    EXPECT_STREQ(r.action, "ping");
    EXPECT_STREQ(r.cipher, "hmac-sha256");
    EXPECT_EQ(r.cipher_flag, Zorv_CIPHER_HMAC_SHA256);
    EXPECT_EQ(std::strlen(r.signature), 64u);
    EXPECT_EQ(r.signature, json_object_get_string(field("signature")));
    EXPECT_EQ(r.timestamp, 1700000000);
    ASSERT_EQ(json_object_array_length(r.jtargets), 3u);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(r.jtargets, 2)), "t2");

    json_object *body = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "body", &body));
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(body, "on")));
}

TEST_F(Receive, SignatureLocatorOnTheWire)
{
    // Every header field up to the signature, which comes last.
    std::string prefix = header_text(unsigned_part(good_fields()));
    prefix.back() = ',';
    struct Case {
        const char *name;
        std::string before, after;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"compact", "{\"header\":" + prefix + "\"signature\":\"", "\"}}", true},
        {"white space around the colon", "{\"header\":" + prefix + "\"signature\" \t\r\n: \n\t\"",
         "\"}}", true},
        {"earlier array under the key",
         "{\"body\":{\"signature\":[\"abc\"]},\"header\":" + prefix + "\"signature\":\"", "\"}}",
         true},
        {"later string under the key", "{\"header\":" + prefix + "\"signature\":\"",
         "\"},\"body\":{\"signature\":\"abc\"}}", true},
        // The receiver zeroes the body's value instead of the header's.
        {"earlier string under the key",
         "{\"body\":{\"signature\":\"abc\"},\"header\":" + prefix + "\"signature\":\"", "\"}}",
         false},
        {"earlier empty string under the key",
         "{\"body\":{\"signature\":\"\"},\"header\":" + prefix + "\"signature\":\"", "\"}}", false},
    };
    Node node(kGroup4, kKeyA);
    LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        raw_send(node.bus, signed_text(c.before, c.after, kKeyA));
        Received r;
        read_preset(node.bus, r);
        EXPECT_EQ(r.ok, c.passes);
    }
    EXPECT_EQ(log.text(), "");
}

TEST_F(Receive, NoneNeedsNoKeyButAnEmptySignature)
{
    Node keyless(kGroup4);
    ASSERT_EQ(keyless.bus.securities, nullptr);
    LogCapture log;
    struct Case {
        const char *name;
        std::string datagram;
        bool passes;
    };
    const Case cases[] = {
        {"none, empty signature", message_text(good_fields()), true},
        {"none, a signature", message_text(with(good_fields(), "signature", "\"abc\"")), false},
        {"signed", signed_message(unsigned_part(good_fields()), kKeyA), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        raw_send(keyless.bus, c.datagram);
        Received r;
        read_preset(keyless.bus, r);
        EXPECT_EQ(r.ok, c.passes);
        if (r.ok) {
            EXPECT_EQ(r.cipher_flag, Zorv_CIPHER_NONE);
            EXPECT_STREQ(r.signature, "");
        }
    }
    EXPECT_EQ(log.text(), "");
}

TEST_F(Receive, TimestampsAreWholeSigned64BitValues)
{
    Node node(kGroup6, kKeyA);
    const int64_t stamps[] = {0,
                              INT32_MAX,
                              int64_t{INT32_MAX} + 1, // 2038-01-19T03:14:08Z
                              4102444800,             // 2100-01-01
                              int64_t{1} << 40,
                              INT64_MAX,
                              -1,
                              int64_t{INT32_MIN} - 1,
                              INT64_MIN};
    for (int64_t ts : stamps) {
        SCOPED_TRACE(ts);
        Fields f = with(good_fields(), "timestamp", std::to_string(ts));
        raw_send(node.bus, signed_message(unsigned_part(f), kKeyA));
        Received r;
        read_preset(node.bus, r);
        ASSERT_TRUE(r.ok);
        // Whole where time_t has 64 bits; where it has 32, the stamps
        // past its end read as its end and those before its start as its
        // start, never a wrapped value.
        EXPECT_EQ(r.timestamp, as_time(ts));
    }
}

} // namespace
