// SPDX-License-Identifier: MIT
// The deadlines of watch's table and the bridge's devices: keys come in
// the order of their times once their time came, a time that moves later
// costs no timer, one that moves earlier replaces the later, keys gone are
// passed over, and the heap stays about one timer per key.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deadlines.hpp"

using zorvtool::Deadlines;
using zorvtool::kUnarmed;

namespace {

// Keys and the armed times that their owner keeps beside them.
struct Owner {
    std::map<int, double> armed;
    Deadlines<int> deadlines{[this](const int &key) -> double * {
        auto it = armed.find(key);
        return it == armed.end() ? nullptr : &it->second;
    }};

    void at(int key, double when)
    {
        double &a = armed.try_emplace(key, kUnarmed).first->second;
        deadlines.arm(key, when, a);
    }
    std::vector<int> due(double now)
    {
        std::vector<int> out;
        while (std::optional<int> k = deadlines.next(now))
            out.push_back(*k);
        return out;
    }
};

TEST(Deadlines, KeysComeInTheOrderOfTheirTimesOnceTheirTimeCame)
{
    Owner o;
    for (int k = 0; k < 100; ++k)
        o.at(k, 10 + (k * 37) % 100);
    EXPECT_TRUE(o.due(9.99).empty());
    std::vector<int> due = o.due(59);
    ASSERT_EQ(due.size(), 50u);
    for (std::size_t i = 1; i < due.size(); ++i)
        EXPECT_LT((due[i - 1] * 37) % 100, (due[i] * 37) % 100);
    EXPECT_EQ(o.due(109).size(), 50u);
    EXPECT_TRUE(o.due(1000).empty());
    EXPECT_EQ(o.armed.at(3), kUnarmed);
}

TEST(Deadlines, ATimeMovedLaterCostsNoTimerUntilTheEarlierOneComes)
{
    Owner o;
    for (int n = 0; n < 1000; ++n)
        o.at(1, 10 + n);
    EXPECT_EQ(o.deadlines.size(), 1u);
    // The owner, told at 10, finds it due at 1009 and arms it again.
    EXPECT_EQ(o.due(10), std::vector<int>{1});
    o.at(1, 1009);
    EXPECT_TRUE(o.due(1008).empty());
    EXPECT_EQ(o.due(1009), std::vector<int>{1});
}

TEST(Deadlines, ATimeMovedEarlierReplacesTheLater)
{
    Owner o;
    o.at(1, 100);
    o.at(1, 5);
    EXPECT_EQ(o.due(5), std::vector<int>{1});
    // The timer at 100 is no longer its own.
    EXPECT_TRUE(o.due(1000).empty());
}

TEST(Deadlines, KeysGoneArePassedOverAndTheHeapStaysBounded)
{
    Owner o;
    o.at(-1, 50);
    // A hundred thousand keys that come and go, each with a timer far
    // away: the heap keeps about those that are there.
    for (int k = 0; k < 100000; ++k) {
        o.at(k, 1.0e9 + k);
        o.armed.erase(k);
    }
    EXPECT_LE(o.deadlines.size(), 2 * o.armed.size() + 1024);
    EXPECT_EQ(o.due(2.0e9), std::vector<int>{-1});
}

} // namespace
