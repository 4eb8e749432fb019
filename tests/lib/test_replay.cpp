// SPDX-License-Identifier: MIT
// The replay guard: a verified signed message seen before is refused while
// it is inside the device's age window; entries age out; a full guard
// refuses at and below its floor, which entries stamped ahead of the clock
// never raise; with the age check off nothing ages out.
#include <cctype>
#include <memory>
#include <string>

#include <json-c/json_object.h>

#include "time_arith.hpp"
#include "message_support.hpp"
#include "time_limits.hpp"

using namespace zorv_test;

namespace {

constexpr int64_t kWindow = 60;

// The record that Zorv_read_msg fills for an accepted signed message, made
// by hand: the guard reads only the header's source, time stamp and
// signature.
class Signed {
public:
    Signed(int64_t timestamp, char digit = 'a', const char *source = kSourceA)
        : source_(source), signature_(64, digit), body_(json_object_new_object())
    {
        msg.jmsg = body_.get();
        msg.source = source_.c_str();
        msg.signature = signature_.c_str();
        msg.cipher = "hmac-sha256";
        msg.cipher_flag = Zorv_CIPHER_HMAC_SHA256;
        msg.timestamp = as_time(timestamp);
        msg.refusal = Zorv_REFUSED_NOTHING;
    }
    // The same message with its digits in upper case.
    Signed &upper()
    {
        for (char &c : signature_)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return *this;
    }
    Zorv_msg_t msg{};

private:
    std::string source_;
    std::string signature_;
    zorv::detail::JsonPtr body_;
};

class ReplayGuard : public testing::Test {
protected:
    void SetUp() override
    {
        guard_ = std::make_unique<Zorv_replay_t>();
        Zorv_replay_init(guard_.get());
        dev_ = make_device();
        dev_.timestampAge = kWindow;
    }
    // Checks a fresh copy of m; true when the guard lets it through.
    bool check(const Signed &m, int64_t age)
    {
        Zorv_msg_t copy = m.msg;
        dev_.timestampAge = age;
        bool ok = Zorv_replay_check(guard_.get(), &dev_, &copy);
        EXPECT_EQ(copy.refusal, ok ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_REPLAY);
        EXPECT_EQ(copy.jmsg, m.msg.jmsg) << "the message stays the caller's";
        return ok;
    }
    bool check(const Signed &m) { return check(m, kWindow); }
    // A guard filled with the given number of messages stamped from first on.
    void fill(int64_t first, int count, int64_t age)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(check(Signed(first + i), age)) << i;
    }

    std::unique_ptr<Zorv_replay_t> guard_;
    Zorv_devinfo_t dev_{};
};

int64_t now() { return zorv::detail::now_seconds(); }

// A fresh guard has seen nothing and has no floor: messages of any age,
// 1970 among them, come through once each.
TEST_F(ReplayGuard, StartsEmpty)
{
    for (int64_t stamp : {int64_t{1}, now() - 100000, now()})
        EXPECT_TRUE(check(Signed(stamp), 0)) << stamp;
    EXPECT_FALSE(check(Signed(1), 0)) << "seen once, now known";
}

TEST_F(ReplayGuard, RefusesTheSameMessageAgainAndTellsOthersApart)
{
    const int64_t t = now();
    EXPECT_TRUE(check(Signed(t)));
    EXPECT_FALSE(check(Signed(t))) << "identical bytes within one second are a repeat";
    EXPECT_FALSE(check(Signed(t).upper())) << "the same signature in upper case";
    EXPECT_TRUE(check(Signed(t, 'b'))) << "another signature";
    EXPECT_TRUE(check(Signed(t - 1))) << "another time stamp";
    EXPECT_TRUE(check(Signed(t, 'a', kSourceB))) << "another source";
    EXPECT_EQ(guard_->count, 4u);
}

TEST_F(ReplayGuard, GuardsOnlyVerifiedSignedMessages)
{
    const int64_t t = now();
    Signed unsigned_msg(t);
    unsigned_msg.msg.cipher_flag = Zorv_CIPHER_NONE;
    Signed refused(t, 'c');
    refused.msg.refusal = Zorv_REFUSED_SIGNATURE;
    for (int i = 0; i < 2; ++i) {
        Zorv_msg_t a = unsigned_msg.msg, b = refused.msg;
        EXPECT_TRUE(Zorv_replay_check(guard_.get(), &dev_, &a));
        EXPECT_TRUE(Zorv_replay_check(guard_.get(), &dev_, &b));
        EXPECT_EQ(b.refusal, Zorv_REFUSED_SIGNATURE) << "left unchanged";
    }
    EXPECT_EQ(guard_->count, 0u);
}

TEST_F(ReplayGuard, ForgetsWhatLeavesTheWindow)
{
    const int64_t t = now();
    ASSERT_TRUE(check(Signed(t - 30)));
    ASSERT_TRUE(check(Signed(t)));
    // A narrower window is what the passing of 30 seconds looks like to
    // the older entry: it leaves, the newer one stays.
    EXPECT_TRUE(check(Signed(t, 'b'), 20));
    EXPECT_EQ(guard_->count, 2u);
    EXPECT_TRUE(check(Signed(t - 30))) << "forgotten, so taken again";
    EXPECT_FALSE(check(Signed(t)));
}

TEST_F(ReplayGuard, DoesNotRememberWhatIsAlreadyOutsideTheWindow)
{
    // The edge of the window is "now": taken again from a fresh guard when
    // the second turned during the checks.
    for (;;) {
        SetUp();
        const int64_t t = now();
        bool taken = check(Signed(t - kWindow));
        bool again = check(Signed(t - kWindow));
        if (now() != t)
            continue;
        EXPECT_TRUE(taken);
        EXPECT_FALSE(again) << "the edge of the window is inside it: remembered";
        break;
    }
    const int64_t t = now();
    EXPECT_TRUE(check(Signed(t - kWindow - 5)));
    EXPECT_TRUE(check(Signed(t - kWindow - 5))) << "Zorv_accept_msg refuses those anyway";
}

TEST_F(ReplayGuard, RemembersFutureStampsUntilTheyAgeOut)
{
    const int64_t t = now();
    ASSERT_TRUE(check(Signed(t + 100000)));
    for (int64_t age : {kWindow, int64_t{1}, int64_t{-5}})
        EXPECT_FALSE(check(Signed(t + 100000), age)) << "window " << age;
    // Only a window that the stamp has left lets it go: with a window of
    // -200000 the stamp is as old as one 100000 s in the past.
    EXPECT_TRUE(check(Signed(t, 'b'), -200000));
    EXPECT_EQ(guard_->count, 0u);
}

TEST_F(ReplayGuard, WithTheAgeCheckOffNothingAgesOut)
{
    ASSERT_TRUE(check(Signed(1), 0));
    ASSERT_TRUE(check(Signed(now()), 0));
    EXPECT_FALSE(check(Signed(1), 0)) << "a message of 1970 is still remembered";
    EXPECT_EQ(guard_->count, 2u);
}

TEST_F(ReplayGuard, AFullGuardRefusesAtAndBelowItsFloor)
{
    const int64_t t = now() - 1000;
    fill(t, Zorv_REPLAY_CAPACITY, 0);
    ASSERT_EQ(guard_->count, static_cast<uint32_t>(Zorv_REPLAY_CAPACITY));

    // One more: the oldest entry (t) goes and its stamp becomes the floor.
    // (Stamps stay in the past: an entry stamped ahead of the clock would
    // be the first to go, without touching the floor.)
    EXPECT_TRUE(check(Signed(t + 300), 0));
    EXPECT_EQ(guard_->count, static_cast<uint32_t>(Zorv_REPLAY_CAPACITY));
    EXPECT_FALSE(check(Signed(t), 0)) << "the dropped message, replayed";
    EXPECT_FALSE(check(Signed(t, 'b'), 0)) << "anything at the floor";
    EXPECT_FALSE(check(Signed(t - 500, 'b'), 0)) << "anything below it";
    EXPECT_FALSE(check(Signed(t + 1), 0)) << "entries above it are still held";

    // A new message older than every entry: room is made, the floor rises
    // past it, and it is refused rather than let through.
    EXPECT_FALSE(check(Signed(t + 1, 'b'), 0));
    EXPECT_FALSE(check(Signed(t + 1, 'c'), 0)) << "the floor rose to it";
    EXPECT_TRUE(check(Signed(t + 400, 'b'), 0)) << "newer messages still come through";
    EXPECT_FALSE(check(Signed(t + 1, 'd'), 0)) << "the floor only rises";
}

TEST_F(ReplayGuard, TheFloorLeavesWithTheWindow)
{
    // Eight messages a second, all in the past: an entry stamped ahead of
    // the clock would go first and leave the floor alone.
    const int64_t t = now() - 40;
    for (int i = 0; i <= Zorv_REPLAY_CAPACITY; ++i)
        ASSERT_TRUE(check(Signed(t + i / 8, static_cast<char>('a' + i % 8)))) << i;
    EXPECT_FALSE(check(Signed(t, 'y'))) << "at the floor";
    // In a window of 20 s the floor (40 s ago) and the entries stamped at
    // or before it have aged out: the guard refuses on content alone again,
    // so that in the window of 60 s a new message of that second is taken.
    EXPECT_TRUE(check(Signed(now(), 'b'), 20));
    EXPECT_TRUE(check(Signed(t, 'y'))) << "the floor left";
}

constexpr int64_t kTenYears = int64_t{10} * 365 * 24 * 3600;

// One sender ten years ahead fills the guard: its entries never raise the
// floor and are the first to go, so fresh messages keep coming through.
TEST_F(ReplayGuard, StampsTenYearsAheadDoNotSilenceAFullGuard)
{
    const int64_t t = now();
    for (int i = 0; i < Zorv_REPLAY_CAPACITY; ++i)
        ASSERT_TRUE(check(Signed(t + kTenYears + i, 'f', kSourceB))) << i;
    ASSERT_EQ(guard_->count, static_cast<uint32_t>(Zorv_REPLAY_CAPACITY));
    // Fresh traffic in time order, twenty messages a second.
    const int64_t start = t - 30;
    for (int i = 0; i < 2 * Zorv_REPLAY_CAPACITY; ++i)
        ASSERT_TRUE(check(Signed(start + i / 20, static_cast<char>('a' + i % 20))))
            << "fresh message " << i;
    EXPECT_LE(guard_->floor, now()) << "the floor never goes ahead of the clock";
}

// A sender one hour ahead and a sender on time, interleaved: every message
// of either is taken once, and a copy of a fresh one is refused.
TEST_F(ReplayGuard, ASenderOneHourAheadDoesNotSilenceTheOthers)
{
    const int64_t t = now();
    for (int i = 0; i < 3 * Zorv_REPLAY_CAPACITY; ++i) {
        SCOPED_TRACE(i);
        Signed ahead(t + 3600 + i / 4, static_cast<char>('a' + i % 4), kSourceB);
        Signed fresh(t - 50 + i / 16, static_cast<char>('a' + i % 16), kSourceA);
        ASSERT_TRUE(check(ahead));
        ASSERT_TRUE(check(fresh));
        EXPECT_FALSE(check(fresh)) << "the fresh message, replayed at once";
    }
    EXPECT_LE(guard_->floor, now());
}

// With future-stamped entries about, a full guard still refuses a replay of
// a message it holds and of a past-stamped message it dropped.
TEST_F(ReplayGuard, AFullGuardStillRefusesRealReplays)
{
    const int64_t t = now() - 50;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(check(Signed(now() + kTenYears + i, 'f', kSourceB)));
    for (int i = 0; i < Zorv_REPLAY_CAPACITY; ++i)
        ASSERT_TRUE(check(Signed(t + i / 8, static_cast<char>('a' + i % 8)))) << i;
    ASSERT_EQ(guard_->count, static_cast<uint32_t>(Zorv_REPLAY_CAPACITY));
    // The future-stamped entries went first, the floor did not move.
    EXPECT_EQ(guard_->floor, INT64_MIN);
    // Past-stamped ones go now, and the floor rises to the oldest dropped.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(check(Signed(t + 40, static_cast<char>('a' + i))));
    EXPECT_GE(guard_->floor, t);
    EXPECT_LE(guard_->floor, now());
    EXPECT_FALSE(check(Signed(t, 'a'))) << "a dropped message, replayed: at the floor";
    EXPECT_FALSE(check(Signed(t + 20, 'c'))) << "a held message, replayed";
    EXPECT_FALSE(check(Signed(t + 40, 'b'))) << "a held message, replayed";
    EXPECT_TRUE(check(Signed(t + 41, 'b'))) << "fresh traffic still comes through";
}

// Stamps at the ends of the time type, which has 32 bits on Debian 12's
// armhf (a received stamp past 2038 reads as its end): the window
// arithmetic neither wraps nor overflows, and decides as at 64 bits.
struct EdgeCase {
    const char *name;
    int64_t timestamp; // as the caller's time_t holds it (as_time)
    int64_t age;
    bool remembered;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

const EdgeCase kEdges[] = {
    {"EndOfTheTimeType", kTimeMax, kWindow, true},
    {"EndOfTheTimeTypeLargestWindow", kTimeMax, kMax, true},
    {"EndOfTheTimeTypeSmallestWindow", kTimeMax, kMin, false},
    {"PastTheEndOf32Bits", kMax32 + 1, kWindow, true},
    {"AtTheEndOf32Bits", kMax32, kWindow, true},
    {"StartOfTheTimeType", kTimeMin, kWindow, false},
    {"StartOfTheTimeTypeSmallestWindow", kTimeMin, kMin, false},
    {"BeforeTheStartOf32Bits", kMin32 - 1, kWindow, false},
    {"EndOfTheTimeTypeNoAgeCheck", kTimeMax, 0, true},
    {"StartOfTheTimeTypeNoAgeCheck", kTimeMin, 0, true},
};

class ReplayGuardEdges : public ReplayGuard, public testing::WithParamInterface<EdgeCase> {};

TEST_P(ReplayGuardEdges, RemembersOnlyWhatIsInsideTheWindow)
{
    const EdgeCase &c = GetParam();
    EXPECT_TRUE(check(Signed(c.timestamp), c.age)) << "the first copy is taken";
    EXPECT_EQ(guard_->count, c.remembered ? 1u : 0u);
    EXPECT_EQ(check(Signed(c.timestamp), c.age), !c.remembered)
        << "a second copy is refused only when the first is remembered";
    EXPECT_TRUE(check(Signed(c.timestamp, 'b'), c.age)) << "another signature";
}

INSTANTIATE_TEST_SUITE_P(Table, ReplayGuardEdges, testing::ValuesIn(kEdges), case_name);

class ReplayOnTheBus : public BusTest {};

// The whole road: a signed command recorded off the bus and sent again.
TEST_F(ReplayOnTheBus, ARecordedCommandSentAgainIsRefused)
{
    Node device(kGroup4, kKeyA);
    Node commander(kGroup4, kKeyA);
    RawMember recorder(kGroup4);
    ASSERT_GE(recorder.fd, 0);
    Zorv_devinfo_t dev = make_device(kSourceA);
    dev.timestampAge = kWindow;
    Zorv_devinfo_t boss = make_device(kSourceB);
    boss.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    auto guard = std::make_unique<Zorv_replay_t>();
    Zorv_replay_init(guard.get());

    ASSERT_TRUE(
        Zorv_write_busl(&commander.bus, &boss, "request", "open", nullptr, kSourceA, nullptr));
    std::string recorded = raw_receive(recorder.fd);
    ASSERT_FALSE(recorded.empty());
    for (bool first : {true, false}) {
        if (!first)
            raw_send(commander.bus, recorded);
        ASSERT_TRUE(wait_readable(device.bus.sfd, 2000));
        Zorv_msg_t msg{};
        ASSERT_TRUE(Zorv_read_msg(&device.bus, &msg)) << "the copy verifies as the original";
        EXPECT_EQ(Zorv_replay_check(guard.get(), &dev, &msg), first);
        EXPECT_EQ(msg.refusal, first ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_REPLAY);
        Zorv_msg_release(&msg);
    }
}

} // namespace
