// SPDX-License-Identifier: MIT
// The join on a chosen network interface: what it fails with, and the
// link-local IPv6 groups that only work with an interface.
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>

#include "message_support.hpp"

using namespace zorv::test;

namespace {

// Descriptors open in this process.
int open_fds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    // The dot entries are skipped and each other name is one descriptor. The descriptor that
    // opendir holds for this walk is counted too, so results are good for comparing two calls, not
    // as an exact number.
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// The first link of the private bus, where its multicast routes are.
constexpr const char *kLink = "zorv0";

class Interface : public BusTest {};

TEST_F(Interface, AnUnknownNameFailsWithOneLineAndNoSocket)
{
    for (const char *group : {kGroup4, kGroup6}) {
        SCOPED_TRACE(group);
        LogCapture log;
        Zorv_businfo_t bus{};
        // A value that is neither 0 nor -1, so that a failed join which cleared or reset sfd would
        // show.
        bus.sfd = 1234;
        // Counted after LogCapture is set up, so that anything it keeps open is in both counts.
        int before = open_fds();
        EXPECT_FALSE(Zorv_join_bus_interface(group, kPort, 1, 1, "nosuch0", &bus));
        EXPECT_EQ(open_fds(), before) << "no socket is left behind";
        EXPECT_EQ(bus.sfd, 1234) << "nothing was opened";
        EXPECT_EQ(bus.addrlen, 0u);
        // Comparing the whole list also fails on a second line, not just on a wrong text.
        EXPECT_EQ(lines_of(log.text()),
                  std::vector<std::string>{"Unknown interface nosuch0: No such device\n"});
    }
}

TEST_F(Interface, NullOrEmptyIsThePlainJoin)
{
    // The cast gives both elements one type; a bare nullptr beside "" would not let the loop
    // deduce its list.
    for (const char *ifname : {static_cast<const char *>(nullptr), ""}) {
        Node sender(kGroup4);
        Zorv_businfo_t bus{};
        bus.sfd = -1;
        ASSERT_TRUE(Zorv_join_bus_interface(kGroup4, kPort, 1, 1, ifname, &bus));
        // The plain join is the reference: same address length and same address bytes mean that
        // the null or empty name changed nothing.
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
        // The sender is its own receiver here: one socket both sends the alive message and reads
        // it back.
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
        // The block ends this capture before the next one starts, so the expected complaint of the
        // plain join stays out of the log that has to be empty at the end.
        LogCapture log;
        Zorv_businfo_t plain{};
        EXPECT_FALSE(Zorv_join_bus(kLinkLocal, kPort, 1, 1, &plain));
        EXPECT_FALSE(log.text().empty());
    }
    LogCapture log;
    // Two members, so that the message goes out on a and is read on b: the group has to reach
    // another socket.
    Zorv_businfo_t a{}, b{};
    ASSERT_TRUE(Zorv_join_bus_interface(kLinkLocal, kPort, 1, 1, kLink, &a)) << log.text();
    ASSERT_TRUE(Zorv_join_bus_interface(kLinkLocal, kPort, 1, 1, kLink, &b)) << log.text();
    // For a link-local address the kernel needs the interface index in the scope field; the join
    // has to have stored it in the address that sends go to.
    EXPECT_EQ(reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_scope_id,
              if_nametoindex(kLink));
    Zorv_devinfo_t dev = make_device(kSourceA);
    ASSERT_TRUE(Zorv_notify_alive(&a, &dev));
    Received r;
    read_message(b, r);
    // Asserted, as the action is worth reading only from a message that was accepted.
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.action, "alive");
    EXPECT_EQ(log.text(), "");
    close(a.sfd);
    close(b.sfd);
}

} // namespace
