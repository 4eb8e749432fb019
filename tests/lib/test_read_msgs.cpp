// SPDX-License-Identifier: MIT
// The batched read: several datagrams in one call, each record what the
// single read writes for the same datagram (refusals and log lines
// included), in the order of arrival; only what is queued is taken; the
// records past the count stay untouched; each accepted record is the
// caller's to release on its own.
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// A signed, well-formed message under key, its body {"n":n}.
std::string signed_message(const unsigned char *key, int n)
{
    Fields head = with(without(good_fields(), "signature"), "cipher", "\"hmac-sha256\"");
    std::string text = "{\"header\":" + header_text(head);
    text.back() = ',';
    return signed_text(text + "\"signature\":\"", "\"},\"body\":{\"n\":" + std::to_string(n) + "}}",
                       key);
}

// Datagrams of every outcome, accepted ones between refused ones, and one
// that logs several lines.
std::vector<std::string> mixed_datagrams()
{
    return {
        message_text(good_fields(), "{\"n\":1}"),
        "not json",
        signed_message(kKeyA, 2),
        "{\"header\":{\"version\":\"0.4\"}}",
        signed_message(kKeyB, 3),
        message_text(with(good_fields(), "version", "\"0.5\"")),
        message_text(good_fields(), "{\"n\":4,\"pi\":3.25}"),
    };
}

// What a test compares of two records: everything but the pointers, and
// the message's text instead of its tree.
struct Outcome {
    int refusal;
    int sys_errno;
    std::size_t length;
    socklen_t senderlen;
    std::string sender;
    std::string header; // the fields, one after another
    std::string text;   // the whole message as json-c writes it

    bool operator==(const Outcome &) const = default;
};

std::string field(const char *s) { return s == nullptr ? "(null)" : s; }

Outcome outcome_of(const Zorv_msg_t &m)
{
    Outcome o{m.refusal, m.sys_errno, m.length, m.senderlen, {}, {}, {}};
    o.sender.assign(reinterpret_cast<const char *>(&m.sender), m.senderlen);
    for (const char *f :
         {m.version, m.source, m.msgType, m.devType, m.action, m.cipher, m.signature})
        o.header += field(f) + "|";
    o.header += std::to_string(m.cipher_flag) + "|" + std::to_string(m.timestamp) + "|" +
                (m.jtargets == nullptr ? "(null)" : json_object_to_json_string(m.jtargets));
    if (m.jmsg != nullptr)
        o.text = json_object_to_json_string_ext(m.jmsg, JSON_C_TO_STRING_PLAIN);
    return o;
}

void PrintTo(const Outcome &o, std::ostream *os)
{
    *os << "refusal " << o.refusal << ", " << o.length << " bytes, " << o.header << ", " << o.text;
}

// Records that release what they hold when the test ends.
struct Records {
    explicit Records(std::size_t n) : msgs(n) {}
    ~Records()
    {
        for (Zorv_msg_t &m : msgs)
            Zorv_msg_release(&m);
    }
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    std::vector<Zorv_msg_t> msgs;
};

class ReadMsgs : public BusTest {};

TEST_F(ReadMsgs, EachRecordIsWhatTheSingleReadWritesInOrder)
{
    for (const char *group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        Node node(group, kKeyA);
        const std::vector<std::string> datagrams = mixed_datagrams();

        LogCapture single_log;
        std::vector<Outcome> single;
        send_all_queued(node, group, datagrams);
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            Zorv_msg_t m{};
            Zorv_read_msg(&node.bus, &m);
            single.push_back(outcome_of(m));
            Zorv_msg_release(&m);
        }
        const std::string single_lines = single_log.text();

        LogCapture batch_log;
        send_all_queued(node, group, datagrams);
        Records records(datagrams.size());
        ASSERT_EQ(Zorv_read_msgs(&node.bus, records.msgs.data(), records.msgs.size()),
                  datagrams.size())
            << "every queued datagram in one call";
        std::vector<Outcome> batch;
        for (const Zorv_msg_t &m : records.msgs)
            batch.push_back(outcome_of(m));
        EXPECT_EQ(batch, single);
        EXPECT_EQ(batch_log.text(), single_lines);
        EXPECT_NE(single_lines, "") << "the table holds refusals that log";

        // The outcomes are those of the table: accepted, refused, and why.
        const int expected[] = {Zorv_REFUSED_NOTHING,   Zorv_REFUSED_JSON,
                                Zorv_REFUSED_NOTHING,   Zorv_REFUSED_STRUCTURE,
                                Zorv_REFUSED_SIGNATURE, Zorv_REFUSED_VERSION,
                                Zorv_REFUSED_NOTHING};
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(records.msgs[i].refusal, expected[i]) << i;
            EXPECT_EQ(records.msgs[i].length, datagrams[i].size()) << i;
            EXPECT_EQ(records.msgs[i].jmsg != nullptr, expected[i] == Zorv_REFUSED_NOTHING) << i;
        }
        json_object *body = nullptr, *n = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(records.msgs[2].jmsg, "body", &body));
        ASSERT_TRUE(json_object_object_get_ex(body, "n", &n));
        EXPECT_EQ(json_object_get_int(n), 2);
    }
}

TEST_F(ReadMsgs, TakesWhatIsQueuedAndWaitsForNoMore)
{
    Node node(kGroup4);
    std::vector<std::string> three;
    for (int i = 0; i < 3; ++i)
        three.push_back(message_text(good_fields(), "{\"n\":" + std::to_string(i) + "}"));
    send_all_queued(node, kGroup4, three);

    // The socket still blocks: the call waits for the first datagram only.
    Records records(16);
    Zorv_msg_t untouched{};
    untouched.refusal = -7;
    untouched.length = 12345;
    for (std::size_t i = 3; i < records.msgs.size(); ++i)
        records.msgs[i] = untouched;
    ASSERT_EQ(Zorv_read_msgs(&node.bus, records.msgs.data(), records.msgs.size()), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records.msgs[i].refusal, Zorv_REFUSED_NOTHING);
        EXPECT_EQ(records.msgs[i].length, three[i].size());
        EXPECT_EQ(records.msgs[i].sender.ss_family, AF_INET);
    }
    for (std::size_t i = 3; i < records.msgs.size(); ++i) {
        EXPECT_EQ(records.msgs[i].refusal, -7) << "record " << i << " is not touched";
        EXPECT_EQ(records.msgs[i].length, 12345u);
        records.msgs[i] = Zorv_msg_t{};
    }
}

TEST_F(ReadMsgs, ACountOfZeroReadsNothing)
{
    Node node(kGroup4);
    const std::string text = message_text(good_fields());
    send_all_queued(node, kGroup4, {text});
    Zorv_msg_t m{};
    m.refusal = -7;
    EXPECT_EQ(Zorv_read_msgs(&node.bus, &m, 0), 0u);
    EXPECT_EQ(m.refusal, -7);
    m = Zorv_msg_t{};
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &m)) << "the datagram is still queued";
    EXPECT_EQ(m.length, text.size());
    Zorv_msg_release(&m);
}

TEST_F(ReadMsgs, ABatchHoldsAtMostTheLimitAndTheRestComesNext)
{
    const char *group = kGroup6;
    Node node(group, kKeyA);
    constexpr int kSent = Zorv_READ_MSGS_MAX + 6;
    std::vector<std::string> datagrams;
    for (int i = 0; i < kSent; ++i)
        datagrams.push_back(signed_message(kKeyA, i));
    send_all_queued(node, group, datagrams);

    Records records(kSent + 10);
    ASSERT_EQ(Zorv_read_msgs(&node.bus, records.msgs.data(), records.msgs.size()),
              static_cast<std::size_t>(Zorv_READ_MSGS_MAX));
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
    ASSERT_EQ(Zorv_read_msgs(&node.bus, records.msgs.data() + Zorv_READ_MSGS_MAX,
                             records.msgs.size() - Zorv_READ_MSGS_MAX),
              6u);
    for (int i = 0; i < kSent; ++i) {
        const Zorv_msg_t &m = records.msgs[static_cast<std::size_t>(i)];
        ASSERT_EQ(m.refusal, Zorv_REFUSED_NOTHING) << i;
        json_object *body = nullptr, *n = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(m.jmsg, "body", &body));
        ASSERT_TRUE(json_object_object_get_ex(body, "n", &n));
        EXPECT_EQ(json_object_get_int(n), i) << "in the order sent";
    }
}

// Datagrams of every size around the part that a batch keeps packed, and
// the largest: each must come whole, which its signature proves.
TEST_F(ReadMsgs, DatagramsOfAnySizeComeWhole)
{
    const char *group = kGroup4;
    Node node(group, kKeyA);
    std::vector<std::string> datagrams;
    for (std::size_t size :
         {std::size_t{2046}, std::size_t{2047}, std::size_t{2048}, std::size_t{2049},
          std::size_t{2050}, std::size_t{4096}, std::size_t{65000}, std::size_t{300}}) {
        Fields head = with(without(good_fields(), "signature"), "cipher", "\"hmac-sha256\"");
        std::string before = "{\"header\":" + header_text(head);
        before.back() = ',';
        before += "\"signature\":\"";
        std::string after = "\"},\"body\":{\"pad\":\"\"}}";
        const std::size_t bare = before.size() + 64 + after.size();
        ASSERT_GT(size, bare);
        after.insert(after.size() - 3, std::string(size - bare, 'x'));
        datagrams.push_back(signed_text(before, after, kKeyA));
        ASSERT_EQ(datagrams.back().size(), size);
    }
    int room = 4 * 1024 * 1024;
    setsockopt(node.bus.sfd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    send_all_queued(node, group, datagrams);
    Records records(datagrams.size());
    ASSERT_EQ(Zorv_read_msgs(&node.bus, records.msgs.data(), records.msgs.size()),
              datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(records.msgs[i].refusal, Zorv_REFUSED_NOTHING) << datagrams[i].size();
        EXPECT_EQ(records.msgs[i].length, datagrams[i].size());
        EXPECT_EQ(json_object_to_json_string_ext(records.msgs[i].jmsg, JSON_C_TO_STRING_PLAIN),
                  datagrams[i])
            << "the message is the datagram, byte for byte";
    }
}

TEST_F(ReadMsgs, EachAcceptedRecordIsReleasedOnItsOwn)
{
    Node node(kGroup4);
    send_all_queued(
        node, kGroup4,
        {message_text(good_fields(), "{\"n\":1}"), message_text(good_fields(), "{\"n\":2}")});
    Zorv_msg_t msgs[2] = {};
    ASSERT_EQ(Zorv_read_msgs(&node.bus, msgs, 2), 2u);
    ReleaseCount first, second;
    json_object_set_userdata(msgs[0].jmsg, &first, &ReleaseCount::on_delete);
    json_object_set_userdata(msgs[1].jmsg, &second, &ReleaseCount::on_delete);
    // The second outlives the first, and the first leaves the second whole.
    Zorv_msg_release(&msgs[0]);
    EXPECT_EQ(first.released, 1);
    EXPECT_EQ(second.released, 0);
    EXPECT_STREQ(msgs[1].source, kSourceA);
    EXPECT_EQ(msgs[0].jmsg, nullptr);
    Zorv_msg_release(&msgs[1]);
    EXPECT_EQ(second.released, 1);
}

} // namespace

// The claimed source: what the header says whenever it can be read, for
// refused datagrams too (a wrong key above all), and nothing that is not an
// address; the records are those of the plain batched read.
TEST_F(ReadMsgs, TheClaimedSourceIsReadFromRefusedDatagramsToo)
{
    struct Case {
        const char *name;
        std::string datagram;
        int refusal;
        std::string claimed;
    };
    const std::string a = kSourceA, b = kSourceB;
    const std::string nul_inside = "\"" + a.substr(0, 30) + "\\u0000" + a.substr(31) + "\"";
    const Case cases[] = {
        {"accepted", message_text(good_fields(), "{\"n\":1}"), Zorv_REFUSED_NOTHING, a},
        {"wrong key", signed_message(kKeyB, 2), Zorv_REFUSED_SIGNATURE, a},
        {"signature on none", message_text(with(good_fields(), "signature", "\"ab\"")),
         Zorv_REFUSED_SIGNATURE, a},
        {"malformed header", "{\"header\":{\"version\":\"0.4\",\"source\":\"" + b + "\"}}",
         Zorv_REFUSED_STRUCTURE, b},
        {"unknown version", message_text(with(good_fields(), "version", "\"0.5\"")),
         Zorv_REFUSED_VERSION, a},
        {"unknown cipher", message_text(with(good_fields(), "cipher", "\"rot13\"")),
         Zorv_REFUSED_CIPHER, a},
        {"not JSON", "{\"header\":{\"source\":\"" + a + "\"", Zorv_REFUSED_JSON, ""},
        {"short source", message_text(with(good_fields(), "source", quoted(a.substr(1)))),
         Zorv_REFUSED_SOURCE, ""},
        {"NUL in the source", message_text(with(good_fields(), "source", nul_inside)),
         Zorv_REFUSED_SOURCE, ""},
        {"number as source", "{\"header\":{\"source\":12}}", Zorv_REFUSED_STRUCTURE, ""},
    };
    std::vector<std::string> datagrams;
    for (const Case &c : cases)
        datagrams.push_back(c.datagram);
    Node node(kGroup4, kKeyA);

    send_all_queued(node, kGroup4, datagrams);
    Records plain(datagrams.size());
    ASSERT_EQ(Zorv_read_msgs(&node.bus, plain.msgs.data(), plain.msgs.size()), datagrams.size());

    send_all_queued(node, kGroup4, datagrams);
    Records records(datagrams.size());
    std::vector<std::array<char, Zorv_ADDR_LEN + 1>> claimed(datagrams.size());
    for (auto &c : claimed)
        c.fill('x');
    ASSERT_EQ(Zorv_read_msgs_claimed(&node.bus, records.msgs.data(),
                                     reinterpret_cast<char(*)[Zorv_ADDR_LEN + 1]>(claimed.data()),
                                     records.msgs.size()),
              datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records.msgs[i].refusal, cases[i].refusal);
        EXPECT_EQ(std::string(claimed[i].data()), cases[i].claimed);
        EXPECT_EQ(outcome_of(records.msgs[i]), outcome_of(plain.msgs[i]));
        if (records.msgs[i].refusal != Zorv_REFUSED_NOTHING) {
            EXPECT_EQ(records.msgs[i].source, nullptr) << "a claim is never the record's source";
        }
    }

    // An empty queue claims nothing.
    ASSERT_EQ(fcntl(node.bus.sfd, F_SETFL, fcntl(node.bus.sfd, F_GETFL) | O_NONBLOCK), 0);
    Records none(1);
    claimed[0].fill('x');
    ASSERT_EQ(Zorv_read_msgs_claimed(&node.bus, none.msgs.data(),
                                     reinterpret_cast<char(*)[Zorv_ADDR_LEN + 1]>(claimed.data()),
                                     1),
              1u);
    EXPECT_EQ(none.msgs[0].refusal, Zorv_REFUSED_RECEIVE);
    EXPECT_EQ(claimed[0][0], '\0');
}
