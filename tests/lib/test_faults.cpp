// SPDX-License-Identifier: MIT
// Faults of the system under the library: the multicast route taken away in
// the middle of a run and given back, and reads and writes on sockets that
// are closed or are no sockets at all. Each must end in a plain false with
// the documented log line (or none), and the bus must work again once the
// fault is gone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// The route that the private bus sets up for IPv4 groups.
constexpr const char *kRouteDel = "ip route del 224.0.0.0/4 dev zorv0";
constexpr const char *kRouteAdd = "ip route add 224.0.0.0/4 dev zorv0";

// Takes the multicast route away for its lifetime; gives it back at the
// latest when it goes, so that a failed check leaves the bus usable.
class RouteRemoved {
public:
    RouteRemoved() : removed_(std::system(kRouteDel) == 0) {}
    ~RouteRemoved() { restore(); }
    RouteRemoved(const RouteRemoved &) = delete;
    RouteRemoved &operator=(const RouteRemoved &) = delete;

    bool removed() const { return removed_; }
    bool restore()
    {
        if (removed_)
            removed_ = std::system(kRouteAdd) != 0;
        return !removed_;
    }

private:
    bool removed_;
};

std::string send_error(int err)
{
    return std::string("Error while sending message: ") + std::strerror(err) + "\n";
}

class Faults : public BusTest {};

TEST_F(Faults, SendingFailsWhileTheMulticastRouteIsGoneAndWorksOnceItIsBack)
{
    Node node(kGroup4, kKeyA);
    Node peer(kGroup4, kKeyA);
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    LogCapture log;
    Received r;
    int seq = 0;

    auto sent_and_received = [&] {
        SCOPED_TRACE(seq);
        ASSERT_TRUE(send_seq(node.bus, dev, seq));
        read_message(peer.bus, r);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(seq_of(r), seq);
        read_message(node.bus, r); // its own copy, looped back
        ++seq;
    };
    for (int i = 0; i < 5; ++i)
        sent_and_received();
    EXPECT_EQ(log.text(), "");

    {
        RouteRemoved gone;
        ASSERT_TRUE(gone.removed()) << kRouteDel;
        for (int i = 0; i < 3; ++i) {
            log.clear();
            EXPECT_FALSE(send_seq(node.bus, dev, 1000 + i));
            EXPECT_EQ(log.text(), send_error(ENETUNREACH));
        }
        // The replies go the same way, and fail the same way.
        log.clear();
        EXPECT_FALSE(Zorv_notify_alive(&node.bus, &dev));
        EXPECT_FALSE(Zorv_reply_getCiphers(&node.bus, &dev, kSourceB));
        EXPECT_EQ(lines_of(log.text()),
                  (std::vector<std::string>{send_error(ENETUNREACH), send_error(ENETUNREACH)}));
        EXPECT_FALSE(wait_readable(peer.bus.sfd, 200)) << "nothing left while the route was gone";
        ASSERT_TRUE(gone.restore()) << kRouteAdd;
    }

    log.clear();
    for (int i = 0; i < 5; ++i)
        sent_and_received();
    EXPECT_TRUE(Zorv_notify_alive(&node.bus, &dev));
    read_message(peer.bus, r);
    EXPECT_TRUE(r.ok);
    EXPECT_STREQ(r.action, "alive");
    EXPECT_EQ(log.text(), "");
}

// A descriptor that a read or write cannot use, and the error it gives.
struct BadFd {
    const char *name;
    int (*make)();  // the descriptor; the test closes it when it is open
    int send_errno; // and a receive's
};

void PrintTo(const BadFd &fd, std::ostream *os) { *os << fd.name; }

int closed_socket()
{
    Zorv_businfo_t bus = join_or_fail(kGroup4);
    close(bus.sfd);
    return bus.sfd;
}

int minus_one() { return -1; }

int read_end_of_a_pipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    close(fds[1]);
    return fds[0];
}

const BadFd kBadFds[] = {
    {"ClosedSocket", closed_socket, EBADF},
    {"MinusOne", minus_one, EBADF},
    {"NotASocket", read_end_of_a_pipe, ENOTSOCK},
};

class BadDescriptor : public BusTestWithParam<BadFd> {};

TEST_P(BadDescriptor, WriteIsAFalseWithItsLine)
{
    Zorv_businfo_t bus = join_or_fail(kGroup4);
    close(bus.sfd);
    bus.sfd = GetParam().make();
    Zorv_devinfo_t dev = make_device();
    LogCapture log;
    EXPECT_FALSE(Zorv_write_busl(&bus, &dev, "notify", "tick", json_object_new_object(), nullptr));
    EXPECT_EQ(log.text(), send_error(GetParam().send_errno));
    if (bus.sfd >= 0 && fcntl(bus.sfd, F_GETFD) != -1)
        close(bus.sfd);
}

INSTANTIATE_TEST_SUITE_P(Fds, BadDescriptor, testing::ValuesIn(kBadFds), case_name);

// ---- A receive that fails -------------------------------------------------

// Every reader, on a bus whose receive fails: an empty queue of a
// non-blocking socket (EAGAIN), or a descriptor that a read cannot use.
// The failure is silent and the outputs say only that: Zorv_read_bus
// leaves each of them as it was; Zorv_read_msg and Zorv_read_msgs fill one
// record with the receive refusal and the system's errno, with no sender,
// length or tree, and leave the others alone.
enum class Reader { ReadBus, ReadMsg, ReadMsgs };

struct ReceiveFault {
    std::string name;
    Reader reader;
    const BadFd *fd; // nullptr: the bus's own socket, nothing queued
};

void PrintTo(const ReceiveFault &c, std::ostream *os) { *os << c.name; }

std::vector<ReceiveFault> receive_faults()
{
    const std::pair<Reader, const char *> readers[] = {
        {Reader::ReadBus, "ReadBus"}, {Reader::ReadMsg, "ReadMsg"}, {Reader::ReadMsgs, "ReadMsgs"}};
    std::vector<ReceiveFault> out;
    for (const auto &[reader, name] : readers) {
        out.push_back({std::string(name) + "OnAnEmptyQueue", reader, nullptr});
        for (const BadFd &fd : kBadFds)
            out.push_back({std::string(name) + "On" + fd.name, reader, &fd});
    }
    return out;
}

void expect_untouched_by_read_bus(const Zorv_businfo_t &bus)
{
    char sentinel = 0;
    auto *mark = reinterpret_cast<json_object *>(&sentinel);
    json_object *jmsg = mark, *jtargets = mark;
    const char *version = &sentinel, *source = &sentinel, *msgType = &sentinel;
    const char *devType = &sentinel, *action = &sentinel, *cipher = &sentinel;
    const char *signature = &sentinel;
    uint32_t cipher_flag = 77;
    time_t timestamp = 77;
    EXPECT_FALSE(Zorv_read_bus(&bus, &jmsg, &version, &source, &jtargets, &msgType, &devType,
                               &action, &cipher, &cipher_flag, &signature, &timestamp));
    EXPECT_EQ(jmsg, mark) << "untouched after a receive error";
    EXPECT_EQ(jtargets, mark);
    for (const char *p : {version, source, msgType, devType, action, cipher, signature})
        EXPECT_EQ(p, &sentinel);
    EXPECT_EQ(cipher_flag, 77u);
    EXPECT_EQ(timestamp, 77);
}

void expect_receive_refusal(const Zorv_msg_t &m, int err)
{
    EXPECT_EQ(m.refusal, Zorv_REFUSED_RECEIVE);
    EXPECT_EQ(m.sys_errno, err) << std::strerror(m.sys_errno);
    EXPECT_EQ(m.senderlen, 0u);
    EXPECT_EQ(m.length, 0u);
    EXPECT_EQ(m.jmsg, nullptr);
}

void read_failing(Reader reader, const Zorv_businfo_t &bus, int err)
{
    switch (reader) {
    case Reader::ReadBus:
        expect_untouched_by_read_bus(bus);
        break;
    case Reader::ReadMsg: {
        Zorv_msg_t msg{};
        msg.senderlen = 99;
        msg.length = 99;
        EXPECT_FALSE(Zorv_read_msg(&bus, &msg));
        expect_receive_refusal(msg, err);
        Zorv_msg_release(&msg);
        break;
    }
    case Reader::ReadMsgs: {
        Zorv_msg_t msgs[4]{};
        msgs[0].senderlen = 99;
        msgs[1].refusal = -7;
        msgs[1].length = 12345;
        EXPECT_EQ(Zorv_read_msgs(&bus, msgs, 4), 1u) << "one record for the failure";
        expect_receive_refusal(msgs[0], err);
        EXPECT_EQ(msgs[1].refusal, -7) << "the next record is not touched";
        EXPECT_EQ(msgs[1].length, 12345u);
        Zorv_msg_release(&msgs[0]);
        break;
    }
    }
}

class ReceiveFails : public BusTestWithParam<ReceiveFault> {};

TEST_P(ReceiveFails, SilentlyWithOnlyItsRefusal)
{
    const ReceiveFault &c = GetParam();
    Node node(kGroup4);
    Zorv_businfo_t bus = node.bus;
    int err = EAGAIN;
    if (c.fd != nullptr) {
        bus.sfd = c.fd->make();
        err = c.fd->send_errno;
    } else {
        ASSERT_EQ(fcntl(bus.sfd, F_SETFL, fcntl(bus.sfd, F_GETFL) | O_NONBLOCK), 0);
    }
    LogCapture log;
    // Again and again the same.
    for (int i = 0; i < 3; ++i)
        read_failing(c.reader, bus, err);
    EXPECT_EQ(log.text(), "") << "receive errors are silent";
    if (c.fd != nullptr) {
        if (bus.sfd >= 0 && fcntl(bus.sfd, F_GETFD) != -1)
            close(bus.sfd);
        return;
    }
    // And the socket still reads what comes next.
    Zorv_devinfo_t dev = make_device();
    ASSERT_TRUE(send_seq(node.bus, dev, 7));
    Received r;
    read_message(node.bus, r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(seq_of(r), 7);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReceiveFails, testing::ValuesIn(receive_faults()), case_name);

} // namespace
