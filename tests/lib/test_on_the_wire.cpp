// SPDX-License-Identifier: MIT
// What a joined bus puts on the link, read from the link itself: the hop
// limit of every join (1 keeps the bus on its own network, for IPv4 and
// IPv6 alike), the loop-back option (a sender without it never hears
// itself, though its datagram leaves), and a second join with the same
// record, which leaves the first socket open and a member.
#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "private_bus.hpp"

using namespace zorv_test;

namespace {

// The end of the private bus's link that the tests choose.
constexpr const char *kLink = "zorv0";

// A packet socket on every link of the namespace: each IP packet that
// leaves by one, headers and all, as the next host reads them. (Without a
// chosen interface an IPv6 group's route may name either end of the
// private bus's link.)
class LinkTap {
public:
    explicit LinkTap(int family)
        : family_(family), fd_(socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL)))
    {
    }
    ~LinkTap()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    LinkTap(const LinkTap &) = delete;
    LinkTap &operator=(const LinkTap &) = delete;
    int fd() const { return fd_; }

    // The hop limit (IPv4: time to live) of the first UDP packet of the
    // family to port that left with marker in its payload, within 2 s; -1
    // when none did.
    int hops_of(const std::string &marker, uint16_t port) const
    {
        const bool v4 = family_ == AF_INET;
        std::string p(65536, '\0');
        while (wait_readable(fd_, 2000)) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING ||
                from.sll_protocol != htons(v4 ? ETH_P_IP : ETH_P_IPV6))
                continue;
            std::string packet = p.substr(0, static_cast<std::size_t>(n));
            std::size_t header = v4 ? (static_cast<unsigned char>(packet[0]) & 0x0fu) * 4u : 40u;
            if (packet.size() <= header + 8 ||
                static_cast<unsigned char>(packet[v4 ? 9 : 6]) != IPPROTO_UDP ||
                packet.find(marker, header + 8) == std::string::npos)
                continue;
            auto to = static_cast<uint16_t>((static_cast<unsigned char>(packet[header + 2]) << 8) |
                                            static_cast<unsigned char>(packet[header + 3]));
            if (to == port)
                return static_cast<unsigned char>(packet[v4 ? 8 : 7]);
        }
        return -1;
    }

private:
    int family_;
    int fd_;
};

int family_of(const char *group) { return std::strchr(group, ':') ? AF_INET6 : AF_INET; }

// The three ways of joining, each with the hop limit and loop-back option.
enum class Join { Bus, BusInterface, Options };

bool join(Join how, const char *group, int hops, int loop, Zorv_businfo_t *bus)
{
    switch (how) {
    case Join::Bus:
        return Zorv_join_bus(group, kPort, hops, loop, bus);
    case Join::BusInterface:
        return Zorv_join_bus_interface(group, kPort, hops, loop, kLink, bus);
    case Join::Options: {
        Zorv_join_options_t o{};
        o.group = group;
        o.port = kPort;
        o.hops = hops;
        o.loop = loop;
        return Zorv_join(&o, bus, nullptr) == Zorv_OK;
    }
    }
    return false;
}

// A message whose text holds marker, from a device of that address.
bool send_marked(const Zorv_businfo_t &bus, const char *marker)
{
    Zorv_devinfo_t dev = make_device();
    return Zorv_write_busl(&bus, &dev, "notify", marker, nullptr, nullptr);
}

struct HopCase {
    const char *name;
    const char *group;
    Join how;
    int hops;
};

class HopLimitOnTheLink : public BusTestWithParam<HopCase> {};

TEST_P(HopLimitOnTheLink, IsTheJoinsHopLimit)
{
    const HopCase &c = GetParam();
    LinkTap tap(family_of(c.group));
    ASSERT_GE(tap.fd(), 0) << std::strerror(errno);
    Zorv_businfo_t bus{};
    ASSERT_TRUE(join(c.how, c.group, c.hops, 1, &bus));
    ASSERT_TRUE(send_marked(bus, "hopMarker"));
    EXPECT_EQ(tap.hops_of("hopMarker", 7411), c.hops);
    close(bus.sfd);
}

INSTANTIATE_TEST_SUITE_P(
    Joins, HopLimitOnTheLink,
    testing::Values(HopCase{"Ipv4One", kGroup4, Join::Bus, 1},
                    HopCase{"Ipv6One", kGroup6, Join::Bus, 1},
                    HopCase{"Ipv4OneOnAnInterface", kGroup4, Join::BusInterface, 1},
                    HopCase{"Ipv6OneOnAnInterface", kGroup6, Join::BusInterface, 1},
                    HopCase{"Ipv4OneByOptions", kGroup4, Join::Options, 1},
                    HopCase{"Ipv6OneByOptions", kGroup6, Join::Options, 1},
                    HopCase{"Ipv4Five", kGroup4, Join::Options, 5},
                    HopCase{"Ipv6Five", kGroup6, Join::Bus, 5}),
    case_name);

struct LoopCase {
    const char *name;
    const char *group;
    Join how;
    int loop;
};

class LoopBack : public BusTestWithParam<LoopCase> {};

// The sender's datagram leaves by the link either way. A marker from
// another member, sent after it, tells when its own copy would have come:
// with loop-back on it comes first, with loop-back off the marker is all
// that the sender reads.
TEST_P(LoopBack, DecidesWhetherTheSenderHearsItself)
{
    const LoopCase &c = GetParam();
    LinkTap tap(family_of(c.group));
    ASSERT_GE(tap.fd(), 0) << std::strerror(errno);
    Zorv_businfo_t sender{};
    ASSERT_TRUE(join(c.how, c.group, 1, c.loop, &sender));
    Zorv_businfo_t other = join_or_fail(c.group);
    ASSERT_TRUE(send_marked(sender, "ownMarker"));
    EXPECT_EQ(tap.hops_of("ownMarker", 7411), 1) << "the datagram left by a link";
    ASSERT_TRUE(send_marked(other, "laterMarker"));

    Received first;
    read_message(sender, first);
    ASSERT_TRUE(first.ok) << "the sender is a member and hears the other";
    EXPECT_STREQ(first.action, c.loop ? "ownMarker" : "laterMarker");
    close(sender.sfd);
    close(other.sfd);
}

INSTANTIATE_TEST_SUITE_P(Joins, LoopBack,
                         testing::Values(LoopCase{"Ipv4Off", kGroup4, Join::Bus, 0},
                                         LoopCase{"Ipv6Off", kGroup6, Join::Bus, 0},
                                         LoopCase{"Ipv4OffByOptions", kGroup4, Join::Options, 0},
                                         LoopCase{"Ipv6OffOnAnInterface", kGroup6,
                                                  Join::BusInterface, 0},
                                         LoopCase{"Ipv4On", kGroup4, Join::Bus, 1},
                                         LoopCase{"Ipv6OnByOptions", kGroup6, Join::Options, 1}),
                         case_name);

class JoinAgain : public BusTestWithParam<const char *> {};

// The record's socket is replaced, not closed: the first one stays open
// and a member, and the caller closes both.
TEST_P(JoinAgain, WithTheSameRecordLeavesTheFirstSocketOpen)
{
    Zorv_businfo_t bus = join_or_fail(GetParam());
    int first = bus.sfd;
    ASSERT_GE(first, 0);
    ASSERT_TRUE(Zorv_join_bus(GetParam(), kPort, 1, 1, &bus));
    EXPECT_NE(bus.sfd, first);
    EXPECT_NE(fcntl(first, F_GETFD), -1) << "the first socket is still open";

    Zorv_businfo_t old = bus;
    old.sfd = first;
    ASSERT_TRUE(send_marked(bus, "fromTheSecond"));
    Received r;
    read_message(old, r);
    ASSERT_TRUE(r.ok) << "the first socket is still a member";
    EXPECT_STREQ(r.action, "fromTheSecond");
    close(first);
    close(bus.sfd);
}

std::string family_name(const testing::TestParamInfo<const char *> &group)
{
    return family_of(group.param) == AF_INET ? "Ipv4" : "Ipv6";
}

INSTANTIATE_TEST_SUITE_P(Groups, JoinAgain, testing::Values(kGroup4, kGroup6), family_name);

} // namespace
