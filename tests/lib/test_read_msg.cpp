// SPDX-License-Identifier: MIT
// The read that says why and from whom: one refusal code for every way a
// datagram is refused, the silent ones included, on the same path (and
// with the same log lines) as Zorv_read_bus; the sender's address; the
// record's life.
#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <json-c/json_tokener.h>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// A well-formed header that is signed: the signature comes last.
std::string signed_with(const Fields &f, const unsigned char *key, const std::string &body = "")
{
    Fields head_fields = with(without(f, "signature"), "cipher", "\"hmac-sha256\"");
    std::string head = "{\"header\":" + header_text(head_fields);
    head.back() = ',';
    std::string after = "\"}" + (body.empty() ? "" : ",\"body\":" + body) + "}";
    return signed_text(head + "\"signature\":\"", after, key);
}

enum class Keys { A, None };

struct RefusalCase {
    const char *name;
    std::string datagram;
    int refusal;
    Keys keys = Keys::A;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

std::vector<RefusalCase> refusal_cases()
{
    const Fields good = good_fields();
    const std::string src = kSourceA;
    // 36 bytes of JSON string, a NUL among them.
    const std::string nul_source = "\"abc\\u0000" + src.substr(4) + "\"";
    return {
        {"UnsignedIsAccepted", message_text(good), Zorv_REFUSED_NOTHING},
        {"SignedIsAccepted", signed_with(good, kKeyA), Zorv_REFUSED_NOTHING},
        {"NotJson", "hello", Zorv_REFUSED_JSON},
        {"Empty", "", Zorv_REFUSED_JSON},
        {"HeaderMissingFields", "{\"header\":{}}", Zorv_REFUSED_STRUCTURE},
        {"HeaderOfAVersionOnly", "{\"header\":{\"version\":\"0.4\"}}", Zorv_REFUSED_STRUCTURE},
        {"TimestampAsText", message_text(with(good, "timestamp", "\"1\"")), Zorv_REFUSED_STRUCTURE},
        {"OtherVersion", message_text(with(good, "version", "\"0.5\"")), Zorv_REFUSED_VERSION},
        {"SourceOf35", message_text(with(good, "source", quoted(src.substr(1)))),
         Zorv_REFUSED_SOURCE},
        {"SourceWithANul", message_text(with(good, "source", nul_source)), Zorv_REFUSED_SOURCE},
        {"UnknownCipher", message_text(with(good, "cipher", "\"aes-gcm\"")), Zorv_REFUSED_CIPHER},
        {"SignedOnABusWithoutKey", signed_with(good, kKeyA), Zorv_REFUSED_NO_KEY, Keys::None},
        {"SignedWithAnotherKey", signed_with(good, kKeyB), Zorv_REFUSED_SIGNATURE},
        {"SignatureOf63",
         message_text(with(with(good, "cipher", "\"hmac-sha256\""), "signature",
                           quoted(std::string(63, 'a')))),
         Zorv_REFUSED_SIGNATURE},
        {"NoneWithASignature", message_text(with(good, "signature", "\"abc\"")),
         Zorv_REFUSED_SIGNATURE},
        {"NoneWithANulSignature", message_text(with(good, "signature", "\"\\u0000x\"")),
         Zorv_REFUSED_SIGNATURE},
        {"NoneWithOnlyANul", message_text(with(good, "signature", "\"\\u0000\"")),
         Zorv_REFUSED_SIGNATURE, Keys::None},
    };
}

class ReadMsg : public BusTestWithParam<RefusalCase> {};

// Zorv_read_msg gives the code, Zorv_read_bus the same result and the same
// log lines for the same datagram.
TEST_P(ReadMsg, SaysWhyAndAgreesWithReadBus)
{
    const RefusalCase &c = GetParam();
    Node node(kGroup4, c.keys == Keys::A ? kKeyA : nullptr);
    bool accepted = c.refusal == Zorv_REFUSED_NOTHING;

    LogCapture by_msg;
    raw_send(node.bus, c.datagram);
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
    Zorv_msg_t msg{};
    EXPECT_EQ(Zorv_read_msg(&node.bus, &msg), accepted);
    EXPECT_EQ(msg.refusal, c.refusal) << Zorv_refusal_text(msg.refusal);
    EXPECT_EQ(msg.length, c.datagram.size());
    EXPECT_EQ(msg.sender.ss_family, AF_INET);
    EXPECT_EQ(msg.senderlen, sizeof(sockaddr_in));
    if (accepted) {
        ASSERT_NE(msg.jmsg, nullptr);
        EXPECT_STREQ(msg.source, kSourceA);
        EXPECT_STREQ(msg.version, "0.4");
        EXPECT_TRUE(json_object_is_type(msg.jtargets, json_type_array));
        EXPECT_EQ(msg.timestamp, 1700000000);
        EXPECT_NE(msg.cipher_flag, 0u);
    } else {
        EXPECT_EQ(msg.jmsg, nullptr);
        for (const char *p : {msg.version, msg.source, msg.msgType, msg.devType, msg.action,
                              msg.cipher, msg.signature})
            EXPECT_EQ(p, nullptr);
        EXPECT_EQ(msg.jtargets, nullptr);
    }
    std::vector<std::string> msg_lines = lines_of(by_msg.text());
    Zorv_msg_release(&msg);

    LogCapture by_bus;
    raw_send(node.bus, c.datagram);
    Received r;
    read_arrived(node.bus, r);
    EXPECT_EQ(r.ok, accepted);
    EXPECT_EQ(lines_of(by_bus.text()), msg_lines);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ReadMsg, testing::ValuesIn(refusal_cases()), case_name);

class ReadMsgBus : public BusTest {};

int port_of(const sockaddr_storage &a)
{
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port);
}

// A plain socket on an ephemeral port, sending to the bus group.
struct PlainSender {
    explicit PlainSender(int family) : fd(socket(family, SOCK_DGRAM, 0)) {}
    ~PlainSender()
    {
        if (fd >= 0)
            close(fd);
    }
    PlainSender(const PlainSender &) = delete;
    PlainSender &operator=(const PlainSender &) = delete;
    int port() const
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return port_of(a);
    }
    int fd;
};

TEST_F(ReadMsgBus, TheSenderIsTheSocketThatSent)
{
    for (const char *group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        Node node(group);
        PlainSender sender(node.bus.addr.ss_family);
        ASSERT_GE(sender.fd, 0);
        std::string text = message_text(good_fields());
        ASSERT_EQ(sendto(sender.fd, text.data(), text.size(), 0,
                         reinterpret_cast<const sockaddr *>(&node.bus.addr), node.bus.addrlen),
                  static_cast<ssize_t>(text.size()))
            << std::strerror(errno);
        ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
        Zorv_msg_t msg{};
        ASSERT_TRUE(Zorv_read_msg(&node.bus, &msg));
        EXPECT_EQ(msg.sender.ss_family, node.bus.addr.ss_family);
        EXPECT_EQ(msg.senderlen,
                  node.bus.addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(port_of(msg.sender), sender.port());
        Zorv_msg_release(&msg);
    }
}

TEST_F(ReadMsgBus, ReleaseClearsTheRecordAndTakesNull)
{
    Node node(kGroup6);
    Zorv_devinfo_t dev = make_device(kSourceB);
    ASSERT_TRUE(Zorv_write_busl(&node.bus, &dev, "get", "ping", nullptr, nullptr));
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
    Zorv_msg_t msg{};
    ReleaseCount count;
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &msg));
    EXPECT_STREQ(msg.source, kSourceB);
    json_object_set_userdata(msg.jmsg, &count, &ReleaseCount::on_delete);
    Zorv_msg_release(&msg);
    EXPECT_EQ(count.released, 1);
    EXPECT_EQ(msg.jmsg, nullptr);
    EXPECT_EQ(msg.jtargets, nullptr);
    for (const char *p :
         {msg.version, msg.source, msg.msgType, msg.devType, msg.action, msg.cipher, msg.signature})
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(msg.cipher_flag, 0u);
    EXPECT_EQ(msg.timestamp, 0);
    EXPECT_EQ(msg.sender.ss_family, 0);
    EXPECT_EQ(msg.senderlen, 0u);
    EXPECT_EQ(msg.length, 0u);
    Zorv_msg_release(&msg); // a cleared record holds nothing to release
    Zorv_msg_release(nullptr);
    EXPECT_EQ(count.released, 1);
}

TEST(RefusalText, EveryCodeHasItsOwnText)
{
    std::set<std::string> seen;
    for (int code = Zorv_REFUSED_NOTHING; code <= Zorv_REFUSED_REPLAY; ++code) {
        std::string text = Zorv_refusal_text(code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text, "unknown refusal") << code;
        EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
    }
    EXPECT_STREQ(Zorv_refusal_text(Zorv_REFUSED_SIGNATURE), "bad signature");
    EXPECT_STREQ(Zorv_refusal_text(Zorv_REFUSED_NO_KEY), "no key for the cipher");
    EXPECT_STREQ(Zorv_refusal_text(Zorv_REFUSED_REPLAY + 1), "unknown refusal");
    EXPECT_STREQ(Zorv_refusal_text(-1), "unknown refusal");
}

} // namespace
