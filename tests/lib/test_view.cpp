// SPDX-License-Identifier: MIT
// The view path on a real bus: views say what the records say, one at a
// time and in batches; a body sent as text is on the wire what Zorv_send
// puts there, and a body that is not one JSON value is refused before
// anything leaves; texts that standard JSON lacks are handed out rewritten;
// a device answers, guards and decides from views alone.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json_tokener.h>

#include <fcntl.h>

#include "message_support.hpp"
#include "time_arith.hpp"

using namespace zorv_test;

namespace {

constexpr std::size_t kRoom = 65536;

std::string signed_message(const unsigned char *key, const std::string &body)
{
    Fields head = with(without(good_fields(), "signature"), "cipher", "\"hmac-sha256\"");
    std::string text = "{\"header\":" + header_text(head);
    text.back() = ',';
    return signed_text(text + "\"signature\":\"", "\"},\"body\":" + body + "}", key);
}

// Datagrams of every outcome, accepted ones among refused ones, one that
// logs several lines, and bodies of every kind.
std::vector<std::string> mixed_datagrams()
{
    return {
        message_text(good_fields(), "{\"n\":1}"),
        "not json",
        signed_message(kKeyA, "[1.5,-2e-3,\"\\u00e9t\\u00e9\",null,true]"),
        "{\"header\":{\"version\":\"0.4\"}}",
        signed_message(kKeyB, "{\"n\":3}"),
        message_text(with(good_fields(), "version", "\"0.5\"")),
        message_text(good_fields(), "\"a string body\""),
        message_text(good_fields()),
        message_text(with(good_fields(), "action", "\"esc\\u0061ped\""), "{\"x\":[]}"),
    };
}

// What a test compares of a record and a view of the same datagram.
struct Outcome {
    int refusal;
    int sys_errno;
    std::size_t length;
    std::string sender;
    std::string header;
    std::string body; // as json-c writes the parsed body, "-" for none

    bool operator==(const Outcome &) const = default;
};

void PrintTo(const Outcome &o, std::ostream *os)
{
    *os << "refusal " << o.refusal << ", " << o.length << " bytes, " << o.header << ", " << o.body;
}

std::string field(const char *s) { return s == nullptr ? "(null)" : s; }

std::string written(json_object *value)
{
    return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
}

Outcome outcome_of(const Zorv_msg_t &m)
{
    Outcome o{m.refusal, m.sys_errno, m.length, {}, {}, "-"};
    o.sender.assign(reinterpret_cast<const char *>(&m.sender), m.senderlen);
    for (const char *f :
         {m.version, m.source, m.msgType, m.devType, m.action, m.cipher, m.signature})
        o.header += field(f) + "|";
    o.header += std::to_string(m.cipher_flag) + "|" + std::to_string(m.timestamp) + "|" +
                (m.jtargets == nullptr ? "(null)" : written(m.jtargets));
    json_object *body = nullptr;
    if (json_object_object_get_ex(m.jmsg, "body", &body))
        o.body = body == nullptr ? "null" : written(body);
    return o;
}

Outcome outcome_of(const Zorv_view_t &v)
{
    Outcome o{v.refusal, v.sys_errno, v.length, {}, {}, "-"};
    o.sender.assign(reinterpret_cast<const char *>(&v.sender), v.senderlen);
    for (const char *f :
         {v.version, v.source, v.msgType, v.devType, v.action, v.cipher, v.signature})
        o.header += field(f) + "|";
    std::string targets = "(null)";
    if (v.targets != nullptr) {
        JsonPtr t(json_tokener_parse(v.targets));
        targets = written(t.get());
    }
    o.header += std::to_string(v.cipher_flag) + "|" + std::to_string(v.timestamp) + "|" + targets;
    if (v.body != nullptr) {
        EXPECT_EQ(std::strlen(v.body), v.body_length) << "the body is terminated";
        JsonPtr b(json_tokener_parse(v.body));
        o.body = b ? written(b.get()) : "null";
    }
    return o;
}

class ViewRead : public BusTest {};

TEST_F(ViewRead, EachViewSaysWhatTheRecordSaysSinglyAndInBatches)
{
    for (const char *group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        Node node(group, kKeyA);
        const std::vector<std::string> datagrams = mixed_datagrams();

        LogCapture record_log;
        std::vector<Outcome> records;
        send_all_queued(node, group, datagrams);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            Zorv_msg_t m{};
            Zorv_read_msg(&node.bus, &m);
            records.push_back(outcome_of(m));
            Zorv_msg_release(&m);
        }
        const std::string record_lines = record_log.text();
        ASSERT_NE(record_lines, "") << "the table holds refusals that log";

        LogCapture view_log;
        send_all_queued(node, group, datagrams);
        std::vector<Outcome> views;
        std::vector<char> buffer(kRoom);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            Zorv_view_t v{};
            bool accepted = Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v);
            EXPECT_EQ(accepted, v.refusal == Zorv_REFUSED_NOTHING);
            views.push_back(outcome_of(v));
        }
        EXPECT_EQ(views, records);
        EXPECT_EQ(view_log.text(), record_lines);

        LogCapture batch_log;
        send_all_queued(node, group, datagrams);
        std::vector<char> area(datagrams.size() * kRoom);
        std::vector<Zorv_view_t> batch(datagrams.size());
        ASSERT_EQ(Zorv_read_views(&node.bus, area.data(), area.size(), batch.data(), batch.size()),
                  datagrams.size())
            << "every queued datagram in one call";
        std::vector<Outcome> batched;
        for (const Zorv_view_t &v : batch)
            batched.push_back(outcome_of(v));
        EXPECT_EQ(batched, records);
        EXPECT_EQ(batch_log.text(), record_lines);
    }
}

TEST_F(ViewRead, ABodyIsTheDatagramsOwnTextAndTheClaimedSourceIsKept)
{
    Node node(kGroup4, kKeyA);
    const std::string body = "{ \"readings\" : [ 1.50, 2E3, -0.0 ], \"unit\":\"\\u00b0C\" }";
    const std::string forged = signed_message(kKeyB, "{}");
    send_all_queued(node, kGroup4, {message_text(good_fields(), body), forged});
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(std::string(v.body, v.body_length), body) << "byte for byte, spaces and all";
    EXPECT_EQ(v.flags, 0U);
    EXPECT_STREQ(v.claimed, v.source);
    EXPECT_FALSE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.refusal, Zorv_REFUSED_SIGNATURE);
    EXPECT_STREQ(v.claimed, kSourceA) << "who the forger claims to be, unverified";
    EXPECT_EQ(v.source, nullptr);
    EXPECT_EQ(v.body, nullptr);
}

struct RewriteCase {
    const char *name;
    std::string body;     // as sent
    std::string expected; // the body handed out
};

void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class ViewRewrite : public BusTestWithParam<RewriteCase> {};

// Texts that the readers take but standard JSON does not: the view hands
// out the same values as standard JSON, and says so.
TEST_P(ViewRewrite, TheBodyIsStandardJsonOfTheSameValues)
{
    const RewriteCase &c = GetParam();
    Node node(kGroup4);
    send_all_queued(node, kGroup4, {message_text(good_fields(), c.body)});
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.flags, Zorv_VIEW_REWRITTEN);
    ASSERT_NE(v.body, nullptr);
    EXPECT_EQ(std::string(v.body, v.body_length), c.expected);
    EXPECT_STREQ(v.source, kSourceA);
    EXPECT_EQ(v.targets_count, 0U);
    EXPECT_STREQ(v.targets, "[]");
}

INSTANTIATE_TEST_SUITE_P(
    Lax, ViewRewrite,
    testing::Values(RewriteCase{"NumberEndingInADot", "{\"t\":1.}", "{\"t\":1.0}"},
                    RewriteCase{"NotANumber", "[NaN,-Infinity,-.5]", "[null,-1e999,-0.5]"},
                    RewriteCase{"ControlCharacter", "\"a\x01z\"", "\"a\\u0001z\""},
                    RewriteCase{"LeadingZero", "[01]", "[1]"}),
    case_name);

TEST_F(ViewRead, BytesThatAreNotUtf8AreKeptAsTheyCameAndFlagged)
{
    Node node(kGroup4);
    const std::string body = "{\"name\":\"caf\xe9\"}";
    send_all_queued(
        node, kGroup4,
        {message_text(good_fields(), body), message_text(good_fields(), "\"caf\u00e9\"")});
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.flags, Zorv_VIEW_NOT_UTF8);
    EXPECT_EQ(std::string(v.body, v.body_length), body) << "as the tree of the record holds it";
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.flags, 0U) << "an escape of a character is UTF-8";
}

TEST_F(ViewRead, ARewriteThatDoesNotFitKeepsTheVerdictAndSaysSo)
{
    Node node(kGroup4);
    // Each "1." becomes "1.0": a third longer than it came.
    std::string body = "[";
    for (int i = 0; i < 400; ++i)
        body += i == 0 ? "1." : ",1.";
    body += "]";
    const std::string datagram = message_text(good_fields(), body);
    send_all_queued(node, kGroup4, {datagram});
    std::vector<char> buffer(datagram.size() + 1);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.flags, Zorv_VIEW_REWRITTEN | Zorv_VIEW_INCOMPLETE);
    EXPECT_EQ(v.body, nullptr);
    EXPECT_EQ(v.targets, nullptr);
    EXPECT_STREQ(v.source, kSourceA) << "the header always fits";
}

TEST_F(ViewRead, ABufferTooSmallRefusesTheDatagramAndTheNextOneIsRead)
{
    Node node(kGroup4);
    const std::string big = message_text(good_fields(), "\"" + std::string(3000, 'x') + "\"");
    const std::string small = message_text(good_fields(), "1");
    send_all_queued(node, kGroup4, {big, small});
    std::vector<char> buffer(1024);
    Zorv_view_t v{};
    EXPECT_FALSE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.refusal, Zorv_REFUSED_RECEIVE);
    EXPECT_EQ(v.sys_errno, EMSGSIZE);
    EXPECT_EQ(v.length, big.size());
    EXPECT_GT(v.senderlen, 0U);
    EXPECT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_STREQ(v.body, "1");
}

TEST_F(ViewRead, AnAreaOfOneDatagramsRoomTakesOneDatagramOfAnySize)
{
    Node node(kGroup4);
    const std::string big = message_text(good_fields(), "\"" + std::string(60000, 'y') + "\"");
    send_all_queued(node, kGroup4, {big, big});
    std::vector<char> area(kRoom);
    Zorv_view_t views[4]{};
    ASSERT_EQ(Zorv_read_views(&node.bus, area.data(), area.size(), views, 4), 1U);
    EXPECT_EQ(views[0].body_length, 60002U);
    ASSERT_EQ(Zorv_read_views(&node.bus, area.data(), area.size(), views, 4), 1U);
    EXPECT_EQ(views[0].refusal, Zorv_REFUSED_NOTHING) << "the second one was not lost";
}

TEST_F(ViewRead, AnEmptyQueueIsAReceiveRefusal)
{
    Node node(kGroup4);
    int flags = fcntl(node.bus.sfd, F_GETFL);
    ASSERT_EQ(fcntl(node.bus.sfd, F_SETFL, flags | O_NONBLOCK), 0);
    std::vector<char> area(kRoom);
    Zorv_view_t views[2]{};
    EXPECT_FALSE(Zorv_read_view(&node.bus, area.data(), area.size(), &views[0]));
    EXPECT_EQ(views[0].sys_errno, EAGAIN);
    EXPECT_EQ(views[0].senderlen, 0U);
    ASSERT_EQ(Zorv_read_views(&node.bus, area.data(), area.size(), views, 2), 1U);
    EXPECT_EQ(views[0].refusal, Zorv_REFUSED_RECEIVE);
    EXPECT_EQ(views[0].sys_errno, EAGAIN);
}

// ---- Sending a body text ---------------------------------------------------

// The next datagram the witness hears.
std::string heard(RawMember &witness) { return raw_receive(witness.fd); }

class SendText : public BusTest {};

TEST_F(SendText, TheWireBytesAreThoseOfZorvSendForTheSameBody)
{
    const char *bodies[] = {
        "{\"a\":1,\"b\":[true,null,\"x\\/y\"]}", "[1.5,2.25]", "\"text\"", "42", "{}", nullptr};
    for (uint32_t cipher : {Zorv_CIPHER_NONE, Zorv_CIPHER_HMAC_SHA256}) {
        Node node(kGroup4, kKeyA);
        RawMember witness(kGroup4);
        Zorv_devinfo_t dev = make_device();
        dev.sendCipher = cipher;
        // Strings that json-c escapes, in every field that the sender writes.
        dev.devType = "sensor/\"temp\"\x01";
        const char *targets[] = {kSourceB, "a\\b/c\n", nullptr};
        const char *action = "x\ty\u00e9";
        for (const char *body : bodies) {
            SCOPED_TRACE(body ? body : "no body");
            // The two sends of one round fall in the same second, or the
            // round is tried again.
            for (int attempt = 0; attempt < 3; ++attempt) {
                ASSERT_EQ(Zorv_send(&node.bus, &dev, "notify", action,
                                    body ? json_tokener_parse(body) : nullptr, targets, nullptr),
                          Zorv_OK);
                ASSERT_EQ(Zorv_send_text(&node.bus, &dev, "notify", action, body,
                                         body ? std::strlen(body) : 0, targets, nullptr),
                          Zorv_OK);
                std::string tree = heard(witness);
                std::string text = heard(witness);
                if (tree == text || attempt == 2) {
                    EXPECT_EQ(text, tree);
                    break;
                }
            }
        }
    }
}

TEST_F(SendText, ASignedBodyTextIsVerifiedByTheReaders)
{
    Node sender(kGroup4, kKeyA);
    Node reader(kGroup4, kKeyA);
    Zorv_devinfo_t dev = make_device();
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    const std::string body = "{\"v\":[" + std::string(20000, '7') + "]}";
    ASSERT_EQ(Zorv_send_text(&sender.bus, &dev, "notify", "big", body.data(), body.size(), nullptr,
                             nullptr),
              Zorv_OK);
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(wait_readable(reader.bus.sfd, 2000));
    ASSERT_TRUE(Zorv_read_view(&reader.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(v.cipher_flag, Zorv_CIPHER_HMAC_SHA256);
    EXPECT_EQ(std::string(v.body, v.body_length), body);
}

struct BodyCase {
    const char *name;
    std::string body;
};

void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class SendTextRefusal : public BusTestWithParam<BodyCase> {};

// Nothing leaves for a body that no reader should be handed: the next
// datagram heard is the one sent after it.
TEST_P(SendTextRefusal, IsRefusedWithItsCodeAndNothingIsSent)
{
    const BodyCase &c = GetParam();
    Node node(kGroup4);
    RawMember witness(kGroup4);
    Zorv_devinfo_t dev = make_device();
    LogCapture log;
    int err = -1;
    EXPECT_EQ(
        Zorv_send_text(&node.bus, &dev, "notify", "x", c.body.data(), c.body.size(), nullptr, &err),
        Zorv_ERR_BODY);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(log.text(), std::string(Zorv_strerror(Zorv_ERR_BODY)) + "\n");
    ASSERT_EQ(Zorv_send_text(&node.bus, &dev, "notify", "after", "1", 1, nullptr, nullptr),
              Zorv_OK);
    EXPECT_NE(heard(witness).find("\"after\""), std::string::npos);
}

std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SendTextRefusal,
    testing::Values(BodyCase{"Empty", ""}, BodyCase{"Spaces", "  "}, BodyCase{"TwoValues", "1 2"},
                    BodyCase{"TrailingComma", "[1,]"}, BodyCase{"LaxNumber", "1."},
                    BodyCase{"NotANumber", "NaN"}, BodyCase{"LeadingZero", "01"},
                    BodyCase{"SingleQuotes", "'a'"}, BodyCase{"Comment", "/* */ 1"},
                    BodyCase{"Unterminated", "\"abc"}, BodyCase{"BadEscape", "\"\\x\""},
                    BodyCase{"RawControl", "\"a\tb\""}, BodyCase{"NotUtf8", "\"\xff\""},
                    BodyCase{"Overlong", "\"\xc0\xaf\""}, BodyCase{"Surrogate", "\"\xed\xa0\x80\""},
                    BodyCase{"Nul", std::string("1\0", 2)}, BodyCase{"TooDeep", nested(40)}),
    case_name);

TEST_F(SendText, TheDeepestBodyThatReadersTakeIsSentAndOneMoreIsNot)
{
    Node node(kGroup4);
    Zorv_devinfo_t dev = make_device();
    int deepest = 0;
    for (int depth = 1; depth < 40; ++depth) {
        std::string body = nested(depth);
        int code = Zorv_send_text(&node.bus, &dev, "notify", "deep", body.data(), body.size(),
                                  nullptr, nullptr);
        if (code != Zorv_OK) {
            EXPECT_EQ(code, Zorv_ERR_BODY);
            break;
        }
        deepest = depth;
        std::vector<char> buffer(kRoom);
        Zorv_view_t v{};
        ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
        EXPECT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v))
            << "a body of depth " << depth << " was sent, so readers take it";
    }
    EXPECT_GE(deepest, 28);
    EXPECT_LT(deepest, 32);
}

TEST_F(SendText, InvalidArgumentsAreRefused)
{
    Node node(kGroup4);
    Zorv_devinfo_t dev = make_device();
    LogCapture log;
    EXPECT_EQ(Zorv_send_text(nullptr, &dev, "a", "b", nullptr, 0, nullptr, nullptr),
              Zorv_ERR_INVALID);
    EXPECT_EQ(Zorv_send_text(&node.bus, &dev, nullptr, "b", nullptr, 0, nullptr, nullptr),
              Zorv_ERR_INVALID);
    dev.sendCipher = 7;
    EXPECT_EQ(Zorv_send_text(&node.bus, &dev, "a", "b", "1", 1, nullptr, nullptr),
              Zorv_ERR_UNKNOWN_CIPHER);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    EXPECT_EQ(Zorv_send_text(&node.bus, &dev, "a", "b", "1", 1, nullptr, nullptr), Zorv_ERR_NO_KEY);
    EXPECT_EQ(lines_of(log.text()).size(), 4U) << log.text();
}

// ---- A device on views ------------------------------------------------------

struct AcceptCase {
    const char *name;
    std::string datagram;
    int64_t age;
    uint32_t enabled;
    int reason;
};

void PrintTo(const AcceptCase &c, std::ostream *os) { *os << c.name; }

class ViewAccept : public BusTestWithParam<AcceptCase> {};

TEST_P(ViewAccept, TheReasonIsTheSameForTheRecordAndTheView)
{
    const AcceptCase &c = GetParam();
    Node node(kGroup4);
    Zorv_devinfo_t dev = make_device(kSourceB);
    dev.timestampAge = c.age;
    dev.enabledCiphers = c.enabled;
    send_all_queued(node, kGroup4, {c.datagram, c.datagram});
    Zorv_msg_t m{};
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &m));
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_EQ(Zorv_accept_reason(&dev, &m), c.reason);
    EXPECT_EQ(Zorv_accept_view(&dev, &v), c.reason);
    EXPECT_EQ(Zorv_accept_msg(&dev, m.jtargets, m.cipher_flag, m.timestamp),
              c.reason == Zorv_ACCEPT_OK);
    EXPECT_STRNE(Zorv_accept_text(c.reason), "unknown reason");
    Zorv_msg_release(&m);
}

Fields stamped(int64_t seconds_ago)
{
    return with(good_fields(), "timestamp", std::to_string(now_seconds() - seconds_ago));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ViewAccept,
    testing::Values(
        AcceptCase{"ForEveryone", message_text(good_fields()), 0, Zorv_CIPHER_NONE, Zorv_ACCEPT_OK},
        AcceptCase{
            "Targeted",
            message_text(with(good_fields(), "targets", "[\"" + std::string(kSourceB) + "\"]")), 0,
            Zorv_CIPHER_NONE, Zorv_ACCEPT_OK},
        AcceptCase{
            "ForAnother",
            message_text(with(good_fields(), "targets", "[\"" + std::string(kSourceA) + "\"]")), 0,
            Zorv_CIPHER_NONE, Zorv_ACCEPT_NOT_TARGETED},
        AcceptCase{"TooOld", message_text(stamped(3600)), 60, Zorv_CIPHER_NONE,
                   Zorv_ACCEPT_TOO_OLD},
        AcceptCase{"Fresh", message_text(stamped(0)), 60, Zorv_CIPHER_NONE, Zorv_ACCEPT_OK},
        AcceptCase{"NoTimeStamp", message_text(without(good_fields(), "timestamp")), 60,
                   Zorv_CIPHER_NONE, Zorv_ACCEPT_NO_TIMESTAMP},
        AcceptCase{"CipherNotEnabled", message_text(good_fields()), 0, Zorv_CIPHER_HMAC_SHA256,
                   Zorv_ACCEPT_CIPHER}),
    case_name);

class ViewDevice : public BusTest {};

TEST_F(ViewDevice, AnswersTheStandardRequestsOfViewsAsOfRecords)
{
    Node device_node(kGroup4);
    Node asker(kGroup4);
    RawMember witness(kGroup4);
    Zorv_devinfo_t dev = make_device(kSourceB);
    dev.vendorId = "acme";
    Zorv_devinfo_t me = make_device(kSourceA, "tool.cli");
    struct Ask {
        const char *action;
        std::string body;   // "" for none
        const char *answer; // the action answered, or nullptr for none
    } asks[] = {
        {"getDescription", "", "getDescription"},
        {"isAlive", "{\"devTypes\":[\"sensor.any\"],\"spreadMs\":0}", "alive"},
        {"isAlive", "{\"devTypes\":[\"light.any\"],\"spreadMs\":0}", nullptr},
        {"isAlive", "{\"known\":[\"" + std::string(kSourceB) + "\"],\"spreadMs\":0}", nullptr},
        {"getTemperature", "", nullptr}};
    std::vector<char> buffer(kRoom);
    for (const Ask &a : asks) {
        SCOPED_TRACE(std::string(a.action) + " " + a.body);
        ASSERT_EQ(Zorv_send_text(&asker.bus, &me, "request", a.action,
                                 a.body.empty() ? nullptr : a.body.data(), a.body.size(), nullptr,
                                 nullptr),
                  Zorv_OK);
        heard(witness);
        Zorv_view_t v{};
        ASSERT_TRUE(wait_readable(device_node.bus.sfd, 2000));
        ASSERT_TRUE(Zorv_read_view(&device_node.bus, buffer.data(), buffer.size(), &v));
        Zorv_answers_t answers;
        Zorv_answers_init(&answers);
        bool handled = true;
        EXPECT_EQ(Zorv_answer_view(&device_node.bus, &dev, &answers, &v, &handled, nullptr),
                  Zorv_OK);
        EXPECT_EQ(handled, a.answer != nullptr);
        // A sentinel after the answer, so that "nothing" is seen as such.
        ASSERT_EQ(
            Zorv_send_text(&asker.bus, &me, "notify", "sentinel", nullptr, 0, nullptr, nullptr),
            Zorv_OK);
        std::string next = heard(witness);
        if (a.answer != nullptr) {
            EXPECT_NE(next.find(std::string("\"action\":\"") + a.answer + "\""), std::string::npos)
                << next;
            EXPECT_NE(next.find(kSourceB), std::string::npos);
            next = heard(witness);
        }
        EXPECT_NE(next.find("sentinel"), std::string::npos) << "nothing else was sent: " << next;
        // The device's own queue: the asker's sentinel, and the device's answer.
        while (wait_readable(device_node.bus.sfd, 0))
            Zorv_read_view(&device_node.bus, buffer.data(), buffer.size(), &v);
    }
}

TEST_F(ViewDevice, TheReadersOfTheBodyAgreeWithThoseOfTheTree)
{
    Node node(kGroup4);
    const std::string body = "{\"timeout\":120.9,\"devTypes\":[\"light.\\u0061ny\",\"x\"],"
                             "\"knownAfter\":\"00000000-0000-4000-8000-000000000005\","
                             "\"known\":[\"" +
                             std::string(kSourceA) + "\"],\"timeout\":60}";
    send_all_queued(node, kGroup4,
                    {message_text(good_fields(), body), message_text(good_fields(), body)});
    Zorv_msg_t m{};
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &m));
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    int64_t tree = Zorv_read_aliveTimeout(m.jmsg);
    int64_t view = Zorv_view_aliveTimeout(&v);
    EXPECT_LE(view - tree, 1) << "the last \"timeout\" counts, in both";
    EXPECT_GE(view - tree, 0);
    EXPECT_NEAR(static_cast<double>(view - now_seconds()), 60, 1);
    for (const char *type : {"light.bulb", "x", "sensor.temp", "light"})
        EXPECT_EQ(Zorv_view_isAliveDevType_match(&v, type), Zorv_isAliveDevType_match(m.jmsg, type))
            << type;
    for (const char *addr : {kSourceA, kSourceB, "00000000-0000-4000-8000-000000000004",
                             "00000000-0000-4000-8000-000000000006"})
        EXPECT_EQ(Zorv_view_isAliveKnown_match(&v, addr), Zorv_isAliveKnown_match(m.jmsg, addr))
            << addr;
    Zorv_msg_release(&m);
}

// A key of the tree is a C string: an escaped NUL ends it, and the view's
// readers take the key as the tree has it.
TEST_F(ViewDevice, AKeyEndedByAnEscapedNulIsTheKeyTheTreeHas)
{
    Node node(kGroup4);
    const std::string body = R"({"devTypes\u0000":["x.y"],"timeout\u0000tail":30})";
    send_all_queued(node, kGroup4,
                    {message_text(good_fields(), body), message_text(good_fields(), body)});
    Zorv_msg_t m{};
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &m));
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    for (const char *type : {"x.y", "a.b"})
        EXPECT_EQ(Zorv_view_isAliveDevType_match(&v, type), Zorv_isAliveDevType_match(m.jmsg, type))
            << type;
    EXPECT_FALSE(Zorv_view_isAliveDevType_match(&v, "a.b")) << "the list is the tree's";
    EXPECT_NEAR(static_cast<double>(Zorv_view_aliveTimeout(&v) - now_seconds()), 30, 1);
    Zorv_msg_release(&m);
}

TEST_F(ViewDevice, TheReplayGuardTakesViewsAndRecordsAsTheSameMessage)
{
    Node node(kGroup4, kKeyA);
    const std::string datagram = signed_message(kKeyA, "{\"n\":1}");
    send_all_queued(node, kGroup4, {datagram, datagram, datagram});
    Zorv_devinfo_t dev = make_device(kSourceB);
    dev.timestampAge = 0;
    Zorv_replay_t guard;
    Zorv_replay_init(&guard);
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_TRUE(Zorv_replay_check_view(&guard, &dev, &v));
    ASSERT_TRUE(Zorv_read_view(&node.bus, buffer.data(), buffer.size(), &v));
    EXPECT_FALSE(Zorv_replay_check_view(&guard, &dev, &v));
    EXPECT_EQ(v.refusal, Zorv_REFUSED_REPLAY);
    Zorv_msg_t m{};
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &m));
    EXPECT_FALSE(Zorv_replay_check(&guard, &dev, &m)) << "the record is the same message";
    Zorv_msg_release(&m);
}

TEST_F(ViewDevice, TheCodedRoutinesSendWhatTheOldOnesSend)
{
    Node node(kGroup4);
    RawMember witness(kGroup4);
    Zorv_devinfo_t dev = make_device(kSourceB);
    dev.alivemax = 30;
    struct Pair {
        const char *name;
        bool (*old_call)(const Zorv_businfo_t *, const Zorv_devinfo_t *);
        int (*coded_call)(const Zorv_businfo_t *, const Zorv_devinfo_t *, int *);
    } pairs[] = {{"alive", Zorv_notify_alive, Zorv_announce},
                 {"goodbye", Zorv_notify_goodbye, Zorv_goodbye}};
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.name);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(p.old_call(&node.bus, &dev));
            int err = -1;
            ASSERT_EQ(p.coded_call(&node.bus, &dev, &err), Zorv_OK);
            EXPECT_EQ(err, 0);
            std::string a = heard(witness);
            std::string b = heard(witness);
            if (a == b || attempt == 2) {
                EXPECT_EQ(b, a);
                break;
            }
        }
    }
    for (const char *action :
         {"getDescription", "getCiphers", "setCiphers", "getBusConfig", "setBusConfig"}) {
        SCOPED_TRACE(action);
        ASSERT_EQ(Zorv_reply(&node.bus, &dev, action, kSourceA, nullptr), Zorv_OK);
        EXPECT_NE(heard(witness).find(std::string("\"action\":\"") + action + "\""),
                  std::string::npos);
    }
    LogCapture log;
    EXPECT_EQ(Zorv_reply(&node.bus, &dev, "isAlive", kSourceA, nullptr), Zorv_ERR_INVALID);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    int err = -1;
    EXPECT_EQ(Zorv_goodbye(&node.bus, &dev, &err), Zorv_ERR_NO_KEY);
    EXPECT_EQ(log.text(), std::string(Zorv_strerror(Zorv_ERR_INVALID)) + "\n" +
                              Zorv_strerror(Zorv_ERR_NO_KEY) + "\n");
}

TEST_F(ViewDevice, AnOwedAnswerIsSentWhileTheViewReadWaits)
{
    Node node(kGroup4);
    Node asker(kGroup4);
    Zorv_devinfo_t dev = make_device(kSourceB);
    Zorv_devinfo_t me = make_device(kSourceA, "tool.cli");
    const char *query = "{\"spreadMs\":50}";
    ASSERT_EQ(Zorv_send_text(&asker.bus, &me, "request", "isAlive", query, std::strlen(query),
                             nullptr, nullptr),
              Zorv_OK);
    std::vector<char> buffer(kRoom);
    Zorv_view_t v{};
    Zorv_answers_t answers;
    Zorv_answers_init(&answers);
    ASSERT_EQ(Zorv_read_view_answer(&node.bus, &dev, &answers, buffer.data(), buffer.size(), &v,
                                    2000, nullptr),
              Zorv_OK);
    ASSERT_EQ(v.refusal, Zorv_REFUSED_NOTHING);
    bool handled = false;
    ASSERT_EQ(Zorv_answer_view(&node.bus, &dev, &answers, &v, &handled, nullptr), Zorv_OK);
    EXPECT_TRUE(handled);
    EXPECT_NE(answers.alive_due, 0) << "owed within the window, not sent at once";
    // Reading on: the owed answer goes out while the read waits, and the
    // device hears it looped back.
    bool heard_alive = false;
    for (int i = 0; i < 5 && !heard_alive; ++i) {
        ASSERT_EQ(Zorv_read_view_answer(&node.bus, &dev, &answers, buffer.data(), buffer.size(), &v,
                                        2000, nullptr),
                  Zorv_OK);
        heard_alive = v.refusal == Zorv_REFUSED_NOTHING && std::strcmp(v.action, "alive") == 0 &&
                      std::strcmp(v.source, kSourceB) == 0;
    }
    EXPECT_TRUE(heard_alive);
    EXPECT_EQ(answers.alive_due, 0);
}

} // namespace

namespace {

// ---- The C++ layer -----------------------------------------------------------

class ViewCpp : public BusTest {
protected:
    static zorv::BusConfig bus_config()
    {
        zorv::BusConfig c;
        c.group = kGroup4;
        c.port = kPort;
        return c;
    }
    static zorv::DeviceConfig device_config()
    {
        zorv::DeviceConfig c;
        c.addr = kSourceB;
        c.devType = "sensor.temp";
        return c;
    }
};

TEST_F(ViewCpp, ABodyTextGoesOutAndComesBackAsAView)
{
    zorv::Bus bus = zorv::Bus::open(bus_config());
    zorv::Device device = *zorv::Device::create(device_config());
    bus.publish_text(device, "notify", "reading", "{\"t\":21.5}", {kSourceA});
    zorv::View view;
    ASSERT_TRUE(wait_readable(bus.fd(), 2000));
    ASSERT_TRUE(bus.read_view(view));
    EXPECT_EQ(view.source(), kSourceB);
    EXPECT_EQ(view.action(), "reading");
    EXPECT_EQ(view.body(), std::optional<std::string_view>("{\"t\":21.5}"));
    EXPECT_EQ(view.target_count(), 1U);
    EXPECT_TRUE(view.targets(kSourceA));
    EXPECT_FALSE(view.targets(kSourceB));
    EXPECT_FALSE(view.rewritten());

    bus.publish_text(device, "notify", "empty", std::nullopt);
    bus.publish_text(device, "notify", "last", "[]");
    zorv::ViewBatch batch;
    std::vector<std::string> actions;
    while (actions.size() < 2) {
        ASSERT_TRUE(wait_readable(bus.fd(), 2000));
        bus.read_views(batch);
        for (const Zorv_view_t &v : batch)
            actions.emplace_back(v.action ? v.action : "(refused)");
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"empty", "last"}));
}

TEST_F(ViewCpp, ABodyThatIsNotJsonThrowsWithItsCode)
{
    zorv::Bus bus = zorv::Bus::open(bus_config());
    zorv::Device device = *zorv::Device::create(device_config());
    LogCapture log;
    try {
        bus.publish_text(device, "notify", "x", "{");
        ADD_FAILURE() << "no exception";
    } catch (const zorv::SendError &e) {
        EXPECT_EQ(e.code(), Zorv_ERR_BODY);
        EXPECT_STREQ(e.name(), "BODY");
    }
    EXPECT_EQ(bus.send_text(device, "notify", "x", "[1,2]"), Zorv_OK);
}

} // namespace
