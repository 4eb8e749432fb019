// SPDX-License-Identifier: MIT
// private_bus.hpp - what the tests need to use a bus safely: the check that
// they run inside a private network namespace, a captured log, and a few
// fixtures.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_outputs.hpp"
#include "zorv.h"
#include "zorv.hpp"

namespace zorv_test {

// Empty when this process runs inside the private-bus namespace; otherwise
// the reason why bus tests must be skipped.
const std::string &no_private_bus_reason();

// Skips the current test unless the process runs on a private bus.
#define ZORV_REQUIRE_PRIVATE_BUS()                                                                 \
    do {                                                                                           \
        if (!::zorv_test::no_private_bus_reason().empty())                                         \
            GTEST_SKIP() << ::zorv_test::no_private_bus_reason();                                  \
    } while (0)

// Fixtures of the tests that use the bus: each is skipped off the private bus.
class BusTest : public testing::Test {
protected:
    void SetUp() override { ZORV_REQUIRE_PRIVATE_BUS(); }
};

template <class Case>
class BusTestWithParam : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { ZORV_REQUIRE_PRIVATE_BUS(); }
};

// Names each test of a table after the name of its case.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};
inline constexpr CaseName case_name{};

// The library's log lines for the calls made while it lives: the C++
// layer's own capture.
using zorv::LogCapture;

// The lines of text, each with its newline (the last one without, when the
// text does not end in one): what a LogCapture's text() holds, line by line.
std::vector<std::string> lines_of(const std::string &text);

// Group addresses used by the tests (only ever on the private bus).
inline constexpr const char *kGroup4 = "239.255.12.34";
inline constexpr const char *kGroup6 = "ff15::1234";
inline constexpr const char *kPort = "7411";

// Joins group with loop-back on; fails the test when it cannot.
Zorv_businfo_t join_or_fail(const char *group, const char *port = kPort, int hops = 1);

// A device record with a fixed address and type, sending "none".
Zorv_devinfo_t make_device(const char *addr = "00000000-0000-4000-8000-000000000001",
                           const char *devType = "sensor.temp");

// Reads one message from bus, waiting at most timeout_ms for a datagram;
// ok is false (and nothing read) when none came.
void read_message(const Zorv_businfo_t &bus, Received &out, int timeout_ms = 2000);

// Waits for bus->sfd to be readable.
bool wait_readable(int fd, int timeout_ms);

// A plain UDP socket that joined group on port, for looking at raw datagrams.
int raw_member(const char *group, const char *port = kPort);
// Receives one raw datagram, or an empty string after timeout_ms.
std::string raw_receive(int fd, int timeout_ms = 2000);
// Sends bytes as one datagram to the bus group.
void raw_send(const Zorv_businfo_t &bus, const std::string &bytes);

} // namespace zorv_test
