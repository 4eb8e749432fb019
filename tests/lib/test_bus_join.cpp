// SPDX-License-Identifier: MIT
// Joining the bus: IPv4 and IPv6 groups. (Every failure of a join, with its
// lines, is a row of the join codes' table in test_error_codes.cpp.)
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "private_bus.hpp"

using namespace zorv_test;

namespace {

// Each row pairs a group with the family its socket must have; the test compares the group as text
// with what inet_ntop writes, so a row has to use that same short form.
struct JoinCase {
    const char *group;
    int family;
};

class JoinOk : public BusTestWithParam<JoinCase> {};

TEST_P(JoinOk, BindsToTheGroupAndLoopsBack)
{
    LogCapture log;
    Zorv_businfo_t bus{};
    // Planted before the join: 7 differs from both number arguments passed below, so a hop count
    // stored there would show.
    bus.sfd = -1;
    bus.hops = 7;
    ASSERT_TRUE(Zorv_join_bus(GetParam().group, kPort, 1, 1, &bus));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(bus.hops, 7) << "the join does not store its hop count";

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(bus.sfd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_EQ(bound.ss_family, GetParam().family);
    EXPECT_EQ(len, bus.addrlen);
    // Compares raw bytes, so family, port and group must agree at once; bound starts zeroed, so
    // bytes the kernel leaves alone are zero.
    EXPECT_EQ(std::memcmp(&bound, &bus.addr, len), 0) << "bound to the group itself";

    char host[64];
    if (GetParam().family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&bus.addr);
        inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
        EXPECT_EQ(ntohs(sin->sin_port), 7411);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&bus.addr);
        inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
        EXPECT_EQ(ntohs(sin6->sin6_port), 7411);
    }
    EXPECT_STREQ(host, GetParam().group);

    raw_send(bus, "hello");
    ASSERT_TRUE(wait_readable(bus.sfd, 2000)) << "own datagram looped back";
    char buf[16];
    // The 16-byte buffer leaves room to notice a longer datagram: recv would then return more than
    // 5.
    EXPECT_EQ(recv(bus.sfd, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    close(bus.sfd);
}

INSTANTIATE_TEST_SUITE_P(Families, JoinOk,
                         testing::Values(JoinCase{kGroup4, AF_INET}, JoinCase{kGroup6, AF_INET6}),
                         [](const auto &param_info) {
                             // gtest needs unique instance names, so a second row of either family
                             // would need another naming.
                             return param_info.param.family == AF_INET ? "IPv4" : "IPv6";
                         });

} // namespace
