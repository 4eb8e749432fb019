// SPDX-License-Identifier: MIT
// The bridge's table of devices on a clock of the test's own: devices go
// offline when their time runs out and are forgotten --forget after they
// were last heard, in the order of their times however they interleave, a
// device heard again moves its time either way, and the devices pushed out
// of a full table never come back as going offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/devices.hpp"

using zorvtool::DeviceState;
using zorvtool::DeviceTable;

namespace {

constexpr double kDefaultTimeout = 120;
constexpr double kEvictionCap = 3600;

std::string address(int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "0000d000-0000-4000-8000-%012d", i);
    return text;
}

// An alive notification heard at now that runs out at expires.
void alive(DeviceTable &t, const std::string &addr, double now, double expires)
{
    t.heard(addr, "test.sensor", {}, now, true, static_cast<int64_t>(expires - now), expires);
}

// Any other message heard at now.
void other(DeviceTable &t, const std::string &addr, double now)
{
    t.heard(addr, "test.sensor", {}, now, false, 0, 0);
}

std::vector<std::string> addresses(const std::vector<DeviceState *> &devices)
{
    std::vector<std::string> out;
    for (const DeviceState *d : devices)
        out.push_back(d->address);
    return out;
}

TEST(DeviceExpiry, ManyDevicesGoOfflineAtTheirOwnTimesEarliestFirst)
{
    // A thousand devices whose times interleave with their order in the
    // table: device i runs out at 10 + ((i * 379) mod 1000) / 4 seconds.
    constexpr int kDevices = 1000;
    DeviceTable t(kDevices, kDefaultTimeout, kEvictionCap);
    std::map<std::string, double> expires;
    for (int i = 0; i < kDevices; ++i) {
        double at = 10 + static_cast<double>((i * 379) % kDevices) / 4;
        expires[address(i)] = at;
        alive(t, address(i), 0, at);
    }
    std::set<std::string> gone;
    double before = 0;
    // Looked at every 0.3 s, as the bridge does four times a second: each
    // is taken at the first look at or after its time, never before.
    for (int step = 0; step * 0.3 < 10 + kDevices / 4.0 + 1; ++step) {
        double now = step * 0.3;
        double last = 0;
        for (DeviceState *d : t.expire(now)) {
            double at = expires.at(d->address);
            EXPECT_LE(at, now) << d->address << " offline early";
            EXPECT_GT(at, before) << d->address << " offline late";
            EXPECT_GE(at, last) << "out of the order of their times";
            last = at;
            EXPECT_FALSE(d->online);
            EXPECT_TRUE(gone.insert(d->address).second) << d->address << " offline twice";
        }
        EXPECT_EQ(t.online(), static_cast<std::size_t>(kDevices) - gone.size());
        before = now;
    }
    EXPECT_EQ(gone.size(), static_cast<std::size_t>(kDevices));
    EXPECT_EQ(t.size(), static_cast<std::size_t>(kDevices));
}

// A device first heard at 0, heard again at 5, and when it goes offline.
struct Move {
    const char *name;
    double first; // its first alive notification's time; 0: another message
    double again; // the second's; 0: another message
    double offline;
};

class DeviceMoves : public testing::TestWithParam<Move> {};

TEST_P(DeviceMoves, AtTheTimeItsLastHearingGave)
{
    const Move &m = GetParam();
    DeviceTable t(10, kDefaultTimeout, kEvictionCap);
    const std::string addr = address(1);
    // Two more devices whose times fall on either side, so that the moved
    // one is taken from among others.
    alive(t, address(2), 0, 7);
    alive(t, address(3), 0, 200);
    if (m.first > 0)
        alive(t, addr, 0, m.first);
    else
        other(t, addr, 0);
    EXPECT_EQ(t.expire(4.9), std::vector<DeviceState *>{});
    if (m.again > 0)
        alive(t, addr, 5, m.again);
    else
        other(t, addr, 5);
    std::vector<std::string> gone;
    for (int step = 10; step <= 600; ++step) {
        double now = step * 0.5;
        for (const std::string &a : addresses(t.expire(now))) {
            if (a == addr) {
                EXPECT_EQ(now, m.offline) << "offline at " << now;
            }
            gone.push_back(a);
        }
    }
    EXPECT_EQ(std::count(gone.begin(), gone.end(), addr), 1);
    EXPECT_EQ(gone.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceMoves,
                         testing::Values(
                             // Its alive notification gives a later time: the first passes by.
                             Move{"Later", 10, 20, 20},
                             // An earlier one: taken then, not at the first.
                             Move{"Earlier", 20, 8, 8},
                             // A goodbye: its time is now.
                             Move{"Goodbye", 20, 5, 5},
                             // Another message keeps the time of the last alive notification.
                             Move{"OtherMessageKeepsIt", 10, 0, 10},
                             // Without an alive notification the default timeout counts from
                             // each hearing.
                             Move{"WithoutAliveFromEachHearing", 0, 0, 5 + kDefaultTimeout},
                             Move{"AliveAfterOtherMessages", 0, 30, 30}),
                         [](const testing::TestParamInfo<Move> &p) {
                             return std::string(p.param.name);
                         });

TEST(DeviceExpiry, ADeviceBackGoesOfflineAgainAtItsNewTime)
{
    DeviceTable t(10, kDefaultTimeout, kEvictionCap);
    alive(t, address(1), 0, 10);
    EXPECT_EQ(addresses(t.expire(10)), std::vector<std::string>{address(1)});
    alive(t, address(1), 12, 15);
    EXPECT_TRUE(t.all().at(address(1)).online);
    EXPECT_TRUE(t.expire(14.9).empty());
    EXPECT_EQ(addresses(t.expire(15)), std::vector<std::string>{address(1)});
    EXPECT_TRUE(t.expire(1000).empty());
}

TEST(DeviceExpiry, ARestoredDeviceRunsOutFromWhenItWasLastHeard)
{
    DeviceTable t(10, kDefaultTimeout, kEvictionCap);
    for (auto [i, timeout] : {std::pair{1, 30}, std::pair{2, 0}, std::pair{3, 10}}) {
        DeviceState d;
        d.address = address(i);
        d.last_heard = 100;
        d.first_heard = 50;
        d.alive_timeout = timeout;
        EXPECT_EQ(t.restore(std::move(d)), DeviceTable::Restored::kAdded);
    }
    EXPECT_TRUE(t.expire(109.9).empty());
    EXPECT_EQ(addresses(t.expire(110)), std::vector<std::string>{address(3)});
    EXPECT_EQ(addresses(t.expire(130)), std::vector<std::string>{address(1)});
    EXPECT_EQ(addresses(t.expire(100 + kDefaultTimeout)), std::vector<std::string>{address(2)});
}

TEST(DeviceForget, OfflineDevicesGoAfterTheirLastHearingInItsOrder)
{
    // Last heard at interleaved times, offline at 100; forgotten 50 s
    // after their last hearing, those heard again never.
    constexpr int kDevices = 200;
    constexpr double kForget = 50;
    DeviceTable t(kDevices, kDefaultTimeout, kEvictionCap);
    std::map<std::string, double> heard;
    for (int i = 0; i < kDevices; ++i) {
        double at = static_cast<double>((i * 37) % kDevices) / 4;
        heard[address(i)] = at;
        alive(t, address(i), at, 100);
    }
    ASSERT_EQ(t.expire(100).size(), static_cast<std::size_t>(kDevices));
    // Two come back before they would be forgotten.
    alive(t, address(5), 101, 1000);
    alive(t, address(6), 101, 1000);
    std::set<std::string> forgotten;
    double before = 0;
    for (int step = 400; step < 800; ++step) {
        double now = step * 0.25;
        double last = 0;
        for (const std::string &a : t.forget(now, kForget)) {
            double at = heard.at(a) + kForget;
            EXPECT_LE(at, now) << a << " forgotten early";
            EXPECT_GT(at, before) << a << " forgotten late";
            EXPECT_GE(at, last) << "out of the order of their last hearing";
            last = at;
            EXPECT_TRUE(forgotten.insert(a).second);
        }
        before = now;
    }
    EXPECT_EQ(forgotten.size(), static_cast<std::size_t>(kDevices - 2));
    EXPECT_EQ(forgotten.count(address(5)) + forgotten.count(address(6)), 0u);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.online(), 2u);
}

TEST(DeviceExpiry, MadeUpSourcesPushedOutAreNeverTakenAsGoingOffline)
{
    // A full table of ten, flooded by sources that claim to live for
    // years: each pushes another out, and of all those gone none is ever
    // taken as going offline, however long the table runs.
    DeviceTable t(10, kDefaultTimeout, kEvictionCap);
    for (int i = 0; i < 10; ++i)
        alive(t, address(i), 0, 60);
    constexpr double kYears = 1.0e9;
    for (int i = 10; i < 100000; ++i)
        alive(t, address(i), 1, kYears);
    EXPECT_EQ(t.size(), 10u);
    EXPECT_TRUE(t.expire(kYears - 1).empty());
    std::vector<DeviceState *> gone = t.expire(2 * kYears);
    EXPECT_EQ(gone.size(), 10u);
    for (const DeviceState *d : gone)
        EXPECT_EQ(t.all().count(d->address), 1u) << d->address;
}

} // namespace
