// SPDX-License-Identifier: MIT
// The join on a chosen network interface: what it fails with, and the
// link-local IPv6 groups that only work with an interface.
#include <cstdlib>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// The second link of the private bus, made on demand: a datagram that
// leaves through zorv2 arrives on zorv3. The first link is zorv0 to zorv1.
bool have_second_link()
{
    if (if_nametoindex("zorv2") != 0)
        return true;
    pid_t pid = fork();
    if (pid == 0) {
        execl(ZORV_PRIVATE_BUS, ZORV_PRIVATE_BUS, "--second-link", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && if_nametoindex("zorv2") != 0;
}

// Every frame that arrives on one interface, seen below IP: what left
// through its peer, whether or not IP would take it in.
class LinkCapture {
public:
    explicit LinkCapture(const char *ifname) : fd_(socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL)))
    {
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~LinkCapture()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    LinkCapture(const LinkCapture &) = delete;
    LinkCapture &operator=(const LinkCapture &) = delete;
    bool ok() const { return fd_ >= 0; }

    // UDP datagrams to port among the frames that arrive within timeout_ms
    // of each other.
    int udp_to(int port, int timeout_ms = 300) const
    {
        int count = 0;
        unsigned char frame[2048];
        while (wait_readable(fd_, timeout_ms)) {
            ssize_t n = recv(fd_, frame, sizeof frame, 0);
            if (n > 0 && udp_port(frame, static_cast<std::size_t>(n)) == port)
                ++count;
        }
        return count;
    }

private:
    // The UDP destination port of an IPv4 or IPv6 packet, or -1.
    static int udp_port(const unsigned char *p, std::size_t n)
    {
        std::size_t udp = 0;
        if (n >= 20 && (p[0] >> 4) == 4 && p[9] == IPPROTO_UDP)
            udp = static_cast<std::size_t>(p[0] & 0xf) * 4;
        else if (n >= 40 && (p[0] >> 4) == 6 && p[6] == IPPROTO_UDP)
            udp = 40;
        else
            return -1;
        return n >= udp + 4 ? (p[udp + 2] << 8) | p[udp + 3] : -1;
    }

    int fd_;
};

// The first link of the private bus, where its multicast routes are.
constexpr const char *kLink = "zorv0";

class Interface : public BusTest {};

TEST_F(Interface, NullOrEmptyIsThePlainJoin)
{
    for (const char *ifname : {static_cast<const char *>(nullptr), ""}) {
        Node sender(kGroup4);
        Zorv_businfo_t bus{};
        bus.sfd = -1;
        ASSERT_TRUE(Zorv_join_bus_interface(kGroup4, kPort, 1, 1, ifname, &bus));
        Zorv_businfo_t plain{};
        ASSERT_TRUE(Zorv_join_bus(kGroup4, kPort, 1, 1, &plain));
        EXPECT_EQ(bus.addrlen, plain.addrlen);
        EXPECT_EQ(std::memcmp(&bus.addr, &plain.addr, bus.addrlen), 0);
        raw_send(sender.bus, message_text(good_fields()));
        Received r;
        read_message(bus, r);
        EXPECT_TRUE(r.ok);
        close(bus.sfd);
        close(plain.sfd);
    }
}

TEST_F(Interface, JoinsAndTalksOnTheNamedLink)
{
    for (const char *group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        LogCapture log;
        Zorv_businfo_t bus{};
        ASSERT_TRUE(Zorv_join_bus_interface(group, kPort, 1, 1, kLink, &bus)) << log.text();
        Zorv_devinfo_t dev = make_device(kSourceA);
        ASSERT_TRUE(Zorv_notify_alive(&bus, &dev));
        Received r;
        read_message(bus, r);
        EXPECT_TRUE(r.ok) << "its own datagram, looped back on the link";
        EXPECT_EQ(log.text(), "");
        close(bus.sfd);
    }
}

// ff02::/16 is scoped to one link: the join binds it with the interface as
// its scope, which the plain join cannot give.
TEST_F(Interface, LinkLocalIpv6GroupsWorkWithAnInterface)
{
    constexpr const char *kLinkLocal = "ff02::7411";
    {
        LogCapture log;
        Zorv_businfo_t plain{};
        EXPECT_FALSE(Zorv_join_bus(kLinkLocal, kPort, 1, 1, &plain));
        EXPECT_FALSE(log.text().empty());
    }
    LogCapture log;
    Zorv_businfo_t a{}, b{};
    ASSERT_TRUE(Zorv_join_bus_interface(kLinkLocal, kPort, 1, 1, kLink, &a)) << log.text();
    ASSERT_TRUE(Zorv_join_bus_interface(kLinkLocal, kPort, 1, 1, kLink, &b)) << log.text();
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_scope_id,
              if_nametoindex(kLink));
    Zorv_devinfo_t dev = make_device(kSourceA);
    ASSERT_TRUE(Zorv_notify_alive(&a, &dev));
    Received r;
    read_message(b, r);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.action, "alive");
    EXPECT_EQ(log.text(), "");
    close(a.sfd);
    close(b.sfd);
}

// A member of the bus joined on one interface.
struct Member {
    Member(const char *group, const char *ifname)
    {
        ok = Zorv_join_bus_interface(group, kPort, 1, 1, ifname, &bus);
    }
    ~Member()
    {
        if (ok)
            close(bus.sfd);
    }
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;
    // Whether a message arrives within timeout_ms.
    bool hears(int timeout_ms) const
    {
        Received r;
        read_message(bus, r, timeout_ms);
        return r.ok;
    }
    Zorv_businfo_t bus{};
    bool ok = false;
};

struct LinkCase {
    const char *name;
    const char *group;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class TwoLinks : public BusTestWithParam<LinkCase> {
protected:
    void SetUp() override
    {
        BusTestWithParam<LinkCase>::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(have_second_link()) << "the private bus could not add its second link";
    }
};

// The sender chooses zorv2: its datagrams arrive on zorv3 and nowhere else,
// and of two members, one on each link, only the one on zorv3 hears them.
TEST_P(TwoLinks, DatagramsLeaveOnlyThroughTheChosenLink)
{
    const char *group = GetParam().group;
    LinkCapture chosen_end("zorv3"), other_end("zorv1");
    ASSERT_TRUE(chosen_end.ok() && other_end.ok());
    Member sender(group, "zorv2");
    Member on_chosen(group, "zorv3"), on_other(group, "zorv1"), beside(group, "zorv0");
    ASSERT_TRUE(sender.ok && on_chosen.ok && on_other.ok && beside.ok);

    LogCapture log;
    Zorv_devinfo_t dev = make_device(kSourceA);
    ASSERT_TRUE(Zorv_notify_alive(&sender.bus, &dev));
    EXPECT_TRUE(on_chosen.hears(2000));
    EXPECT_FALSE(on_other.hears(300)) << "a member on the other link";
    EXPECT_FALSE(beside.hears(0)) << "a member beside the sender, on the other link";
    EXPECT_EQ(chosen_end.udp_to(7411), 1);
    EXPECT_EQ(other_end.udp_to(7411, 0), 0) << "nothing left through the other link";
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Groups, TwoLinks,
                         testing::Values(LinkCase{"Ipv4", kGroup4}, LinkCase{"Ipv6", kGroup6},
                                         LinkCase{"Ipv6LinkLocal", "ff02::7411"}),
                         case_name);

} // namespace
