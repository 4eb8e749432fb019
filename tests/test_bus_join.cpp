// SPDX-License-Identifier: MIT
// Joining the bus: IPv4 and IPv6 groups, and every failure with its line.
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

// One group address and the family it must resolve to. The address doubles as the text expected
// back from inet_ntop, so it has to be written in the form inet_ntop prints.
struct JoinCase {
    const char *group;
    int family;
};

class JoinOk : public BusTestWithParam<JoinCase> {};

TEST_P(JoinOk, BindsToTheGroupAndLoopsBack)
{
    LogCapture log;
    Zorv_businfo_t bus{};
    bus.sfd = -1;
    // Differs from the hop count of 1 passed below, so a join that wrote this field would leave 1
    // here instead of 7.
    bus.hops = 7;
    ASSERT_TRUE(Zorv_join_bus(GetParam().group, kPort, 1, 1, &bus));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(bus.hops, 7) << "the join does not store its hop count";

    sockaddr_storage bound{};
    // getsockname reads len as the room available and overwrites it with the size used, which
    // differs between the two families; the memcmp below then covers just the bytes filled in.
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(bus.sfd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_EQ(bound.ss_family, GetParam().family);
    EXPECT_EQ(len, bus.addrlen);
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
    // The join passed loop 1, so the sender is also a receiver. The assert ends the test when
    // nothing comes, before recv could block.
    ASSERT_TRUE(wait_readable(bus.sfd, 2000)) << "own datagram looped back";
    char buf[16];
    EXPECT_EQ(recv(bus.sfd, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    close(bus.sfd);
}

INSTANTIATE_TEST_SUITE_P(Families, JoinOk,
                         testing::Values(JoinCase{kGroup4, AF_INET}, JoinCase{kGroup6, AF_INET6}),
                         [](const auto &param_info) {
                             return param_info.param.family == AF_INET ? "IPv4" : "IPv6";
                         });

// Covers both states a failed join may leave in sfd: still -1, or the number of a descriptor
// already closed, for which F_GETFD fails.
bool fd_is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

struct FailCase {
    const char *name;
    const char *group;
    const char *port;
    int hops;
    int loop;
    std::vector<std::string> lines; // expected log; %E stands for the system's error text
};

class JoinFails : public BusTestWithParam<FailCase> {};

TEST_P(JoinFails, LogsItsLinesAndLeavesNoSocket)
{
    const FailCase &c = GetParam();
    // Keep the port busy for the bind failure.
    int blocker = -1;
    if (std::string(c.name) == "BindRefused") {
        // The blocker takes the very address and port that the BindRefused row asks for and stays
        // open through both passes, so each bind finds them taken.
        blocker = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(7412);
        inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
        ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    }

    for (bool logging : {true, false}) {
        SCOPED_TRACE(logging ? "with a log sink" : "without a log sink");
        Zorv_businfo_t bus{};
        bus.sfd = -1;
        bus.addrlen = 123;
        std::string log_text;
        bool ok;
        if (logging) {
            // The capture ends with this branch, and the null sink must be back by then because
            // the second pass asserts it.
            LogCapture log;
            ok = Zorv_join_bus(c.group, c.port, c.hops, c.loop, &bus);
            log_text = log.text();
            // Error texts are the system's; compare the fixed parts.
            std::vector<std::string> got = lines_of(log.text());
            // Fatal, because the loop below indexes c.lines by the position in got.
            ASSERT_EQ(got.size(), c.lines.size()) << log_text;
            for (size_t i = 0; i < got.size(); ++i) {
                const std::string &want = c.lines[i];
                auto at = want.find("%E");
                if (at == std::string::npos) {
                    EXPECT_EQ(got[i], want);
                } else {
                    EXPECT_EQ(got[i].substr(0, at), want.substr(0, at));
                    // For "Trying port 7412: %E\n" the prefix is 18 characters and want is 21, so
                    // got must exceed 20: prefix, newline and an error text of at least two
                    // characters.
                    EXPECT_GT(got[i].size(), want.size() - 1) << "carries an error text";
                    EXPECT_EQ(got[i].back(), '\n');
                }
            }
        } else {
            ASSERT_EQ(Zorv_error_log, nullptr);
            ok = Zorv_join_bus(c.group, c.port, c.hops, c.loop, &bus);
        }
        EXPECT_FALSE(ok);
        EXPECT_FALSE(fd_is_open(bus.sfd)) << "sfd " << bus.sfd << " is still open";
        EXPECT_EQ(bus.addrlen, 123u) << "addrlen untouched";
    }
    if (blocker >= 0)
        close(blocker);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinFails,
    testing::Values(
        FailCase{"ResolverFails", kGroup4, "no-such-service-zorv", 1, 1, {"getaddrinfo: %E\n"}},
        FailCase{"BindRefused",
                 "127.0.0.1",
                 "7412",
                 1,
                 1,
                 {"Trying port 7412: %E\n", "Could not bind\n"}},
        FailCase{"UnicastCannotJoin",
                 "127.0.0.1",
                 kPort,
                 1,
                 1,
                 {"Could not join the multicast group: %E\n"}},
        FailCase{"TtlRefused", kGroup4, kPort, 300, 1, {"Could not set TTL to 300: %E\n"}},
        FailCase{"HopsRefused", kGroup6, kPort, 300, 1, {"Could not set Hops to 300: %E\n"}},
        FailCase{"LoopRefused", kGroup6, kPort, 1, 2, {"Could not enable multicast loop: %E\n"}}),
    case_name);

TEST(JoinErrors, ResolverLineCarriesTheResolverText)
{
    LogCapture log;
    Zorv_businfo_t bus{};
    // A marker, not a socket of this test: resolution comes before the join writes sfd, so 99 must
    // survive.
    bus.sfd = 99;
    EXPECT_FALSE(Zorv_join_bus(kGroup4, "no-such-service-zorv", 1, 1, &bus));
    EXPECT_EQ(bus.sfd, 99) << "sfd is untouched when resolution fails";
    std::string text = log.text();
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(text.rfind("getaddrinfo: ", 0), 0u) << text;
    EXPECT_NE(text.find(gai_strerror(EAI_SERVICE)), std::string::npos) << text;
}

} // namespace
