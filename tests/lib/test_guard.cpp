// SPDX-License-Identifier: MIT
// The replay guard per sender: every sender keeps its own window, so that a
// fleet announcing at once and a sender whose clock is behind all pass;
// every replay inside the age window is refused, past the bounds of the
// table and of a sender's window too; what a full table refuses instead is
// counted; memory stays under the bound whatever the number of sources.
// The decisions are taken at a chosen "now" through the guard's core, and
// on a private bus through the exported call.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/socket.h>

#include "message_support.hpp"
#include "sender_guard.hpp"
#include "time_arith.hpp"
#include "time_limits.hpp"

using namespace zorv_test;

namespace {

constexpr int64_t kWindow = 60;

// A source address made from a number: distinct numbers, distinct sources.
std::string source_of(uint64_t n)
{
    char text[Zorv_ADDR_LEN + 1];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(n));
    return text;
}

// 64 hex digits made from a number: a signature as the reader verified it.
std::string signature_of(uint64_t n)
{
    std::string hex;
    char part[17];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(part, sizeof part, "%016llx",
                      static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ULL + i));
        hex += part;
    }
    return hex;
}

// One signed message as the guard sees it: sender, stamp, signature.
struct Sent {
    uint64_t sender;
    int64_t stamp;
    uint64_t sig;
    bool operator<(const Sent &o) const
    {
        return std::tie(sender, stamp, sig) < std::tie(o.sender, o.stamp, o.sig);
    }
};

using GuardPtr = std::unique_ptr<Zorv_guard_t, decltype(&Zorv_guard_free)>;

GuardPtr make_guard(uint32_t max_senders = 0, uint32_t per_sender = 0)
{
    Zorv_guard_options_t o{};
    o.max_senders = max_senders;
    o.per_sender = per_sender;
    return {Zorv_guard_new(&o), &Zorv_guard_free};
}

// The guard's core, at a chosen now, for messages made from numbers.
class SenderGuard : public testing::Test {
protected:
    void use(uint32_t max_senders, uint32_t per_sender = 0)
    {
        guard_ = make_guard(max_senders, per_sender);
        ASSERT_NE(guard_, nullptr);
    }
    bool admit(const Sent &m, int64_t now, int64_t age = kWindow)
    {
        std::string source = source_of(m.sender), sig = signature_of(m.sig);
        zorv::detail::GuardFacts facts{true, Zorv_CIPHER_HMAC_SHA256, source.c_str(), m.stamp,
                                       sig.c_str()};
        return zorv::detail::guard_admits(guard_.get(), facts, age, now);
    }
    Zorv_guard_stats_t stats() const
    {
        Zorv_guard_stats_t s;
        Zorv_guard_get_stats(guard_.get(), &s);
        return s;
    }
    // Sends each message again: every one must be refused.
    void expect_all_refused(const std::vector<Sent> &sent, int64_t now)
    {
        std::size_t let_through = 0;
        for (const Sent &m : sent)
            if (admit(m, now))
                ++let_through;
        EXPECT_EQ(let_through, 0u) << "replays let through, of " << sent.size();
    }

    GuardPtr guard_ = make_guard();
};

const int64_t kNow = 1767225600; // 2026-01-01T00:00:00Z

TEST_F(SenderGuard, RefusesTheSameMessageAgainAndTellsOthersApart)
{
    EXPECT_TRUE(admit({1, kNow, 1}, kNow));
    EXPECT_FALSE(admit({1, kNow, 1}, kNow)) << "identical bytes within one second";
    EXPECT_TRUE(admit({1, kNow, 2}, kNow)) << "another signature";
    EXPECT_TRUE(admit({1, kNow - 1, 1}, kNow)) << "another time stamp";
    EXPECT_TRUE(admit({2, kNow, 1}, kNow)) << "another source";
    Zorv_guard_stats_t s = stats();
    EXPECT_EQ(s.accepted, 4u);
    EXPECT_EQ(s.refused_replay, 1u);
    EXPECT_EQ(s.senders, 2u);
    EXPECT_EQ(s.senders_max, static_cast<uint64_t>(Zorv_GUARD_SENDERS));
    EXPECT_EQ(s.per_sender, static_cast<uint64_t>(Zorv_GUARD_PER_SENDER));
}

// The goal of the fleet: 1,000 devices announcing within one second are
// all let through, and each announcement again is refused.
TEST_F(SenderGuard, AThousandDevicesAnnouncingAtOnceAllPass)
{
    std::vector<Sent> sent;
    for (uint64_t d = 0; d < 1000; ++d)
        sent.push_back({d, kNow - static_cast<int64_t>(d % 2), d});
    for (const Sent &m : sent)
        ASSERT_TRUE(admit(m, kNow)) << "device " << m.sender;
    EXPECT_EQ(stats().senders, 1000u);
    expect_all_refused(sent, kNow);
    EXPECT_EQ(stats().refused_replay, 1000u);
}

// A sender 15 s behind while others send 100 messages a second for as long
// as the window: none of its messages is refused, nor any of the others'.
TEST_F(SenderGuard, ASenderBehindLosesNothingToBusyOthers)
{
    std::vector<Sent> sent;
    for (int64_t second = 0; second < 2 * kWindow; ++second) {
        const int64_t now = kNow + second;
        for (uint64_t i = 0; i < 100; ++i) {
            Sent busy{10 + i % 5, now, static_cast<uint64_t>(second) * 1000 + i};
            ASSERT_TRUE(admit(busy, now)) << "second " << second << " message " << i;
            sent.push_back(busy);
        }
        Sent late{1, now - 15, static_cast<uint64_t>(second)};
        ASSERT_TRUE(admit(late, now)) << "the late sender at second " << second;
        sent.push_back(late);
    }
    const int64_t end = kNow + 2 * kWindow - 1;
    std::erase_if(sent,
                  [&](const Sent &m) { return !zorv::detail::within_age(m.stamp, kWindow, end); });
    expect_all_refused(sent, end);
}

// One sender past its window's size: its oldest entries go and their stamps
// become its floor; its replays stay refused, a burst of more than
// per_sender messages in one second is cut there, and the other senders do
// not notice.
TEST_F(SenderGuard, ASendersFullWindowRefusesAtItsOwnFloorOnly)
{
    use(64, 4);
    for (uint64_t i = 0; i < 4; ++i)
        ASSERT_TRUE(admit({1, kNow - 10, i}, kNow));
    EXPECT_FALSE(admit({1, kNow - 10, 99}, kNow)) << "a fifth message in that second";
    EXPECT_EQ(stats().refused_below_floor, 1u);
    EXPECT_TRUE(admit({1, kNow - 9, 1}, kNow)) << "the next second";
    EXPECT_FALSE(admit({1, kNow - 10, 0}, kNow)) << "a dropped message, replayed";
    EXPECT_FALSE(admit({1, kNow - 30, 7}, kNow)) << "older than its floor";
    EXPECT_TRUE(admit({2, kNow - 30, 7}, kNow)) << "another sender, as old";
    EXPECT_TRUE(admit({2, kNow - 10, 99}, kNow));
    // Its floor leaves with the window: 61 s later the sender starts afresh.
    EXPECT_TRUE(admit({1, kNow + 61, 1}, kNow + 61));
    EXPECT_TRUE(admit({1, kNow + 51, 2}, kNow + 61)) << "the floor (kNow - 10) has aged out";
}

TEST_F(SenderGuard, ForgetsSendersWhoseMessagesLeftTheWindow)
{
    use(16);
    for (uint64_t d = 0; d < 16; ++d)
        ASSERT_TRUE(admit({d, kNow, d}, kNow));
    EXPECT_EQ(stats().senders, 16u);
    // A minute later the table is full of senders that the age check
    // refuses anyway: they make room without leaving a floor.
    const int64_t later = kNow + kWindow + 1;
    for (uint64_t d = 100; d < 116; ++d)
        ASSERT_TRUE(admit({d, later, d}, later));
    Zorv_guard_stats_t s = stats();
    EXPECT_EQ(s.senders, 16u);
    EXPECT_EQ(s.senders_forgotten, 0u);
    EXPECT_EQ(s.refused_forgotten, 0u);
    EXPECT_EQ(s.refused_table_full, 0u);
}

// Past the table's bound inside the window: the least recently heard
// sender is forgotten and its newest stamp refuses, in its slot of floors,
// whatever comes from a sender not held at or before it. Every replay is
// refused; a newcomer stamped after the forgotten ones passes.
TEST_F(SenderGuard, PastTheTableBoundEveryReplayIsStillRefused)
{
    use(64);
    std::vector<Sent> sent;
    for (uint64_t d = 0; d < 1000; ++d) {
        Sent m{d, kNow - 30 + static_cast<int64_t>(d / 50), d};
        ASSERT_TRUE(admit(m, kNow)) << d;
        sent.push_back(m);
    }
    Zorv_guard_stats_t s = stats();
    EXPECT_EQ(s.senders, 64u);
    EXPECT_EQ(s.senders_forgotten, 1000u - 64u);
    expect_all_refused(sent, kNow);
    s = stats();
    EXPECT_EQ(s.refused_replay + s.refused_forgotten, 1000u);
    EXPECT_GT(s.refused_forgotten, 0u);
    EXPECT_TRUE(admit({5000, kNow, 1}, kNow)) << "stamped after every forgotten sender";
}

// Senders stamped ahead of the clock are not forgotten, so that their
// stamps never become a floor; a table full of them refuses new senders,
// and counts them.
TEST_F(SenderGuard, ATableFullOfSendersAheadOfTheClockRefusesNewcomers)
{
    use(8);
    constexpr int64_t kTenYears = int64_t{10} * 365 * 24 * 3600;
    for (uint64_t d = 0; d < 8; ++d)
        ASSERT_TRUE(admit({d, kNow + kTenYears, d}, kNow));
    EXPECT_FALSE(admit({100, kNow, 1}, kNow));
    EXPECT_EQ(stats().refused_table_full, 1u);
    EXPECT_FALSE(admit({3, kNow + kTenYears, 3}, kNow)) << "their replays are refused";
    EXPECT_TRUE(admit({3, kNow, 4}, kNow)) << "a held sender on time still passes";
}

TEST_F(SenderGuard, WithTheAgeCheckOffNothingAgesOut)
{
    use(4, 4);
    ASSERT_TRUE(admit({1, 1, 1}, kNow, 0));
    ASSERT_TRUE(admit({1, kNow, 2}, kNow, 0));
    EXPECT_FALSE(admit({1, 1, 1}, kNow, 0)) << "a message of 1970 is still remembered";
    // Past the table's bound the floors stay too.
    const int64_t later = kNow + 100;
    for (uint64_t d = 10; d < 20; ++d)
        ASSERT_TRUE(admit({d, kNow + static_cast<int64_t>(d), d}, later, 0)) << d;
    EXPECT_FALSE(admit({1, 1, 1}, later, 0)) << "forgotten, and still refused";
}

// A message stamped at the very start of the 64-bit range, with nothing
// aging out: dropped from a full window, or forgotten with its sender, it
// still leaves a floor that refuses it.
TEST_F(SenderGuard, TheFirstStampOfTimeStillLeavesAFloor)
{
    use(2, 1);
    ASSERT_TRUE(admit({1, kMin, 1}, kNow, 0));
    ASSERT_TRUE(admit({1, kMin + 5, 2}, kNow, 0)) << "the window of one drops the first";
    EXPECT_FALSE(admit({1, kMin, 1}, kNow, 0));
    ASSERT_TRUE(admit({2, kMin, 1}, kNow, 0));
    ASSERT_TRUE(admit({3, kNow, 1}, kNow, 0));
    ASSERT_TRUE(admit({4, kNow, 1}, kNow, 0)) << "senders 1 and 2 are forgotten";
    EXPECT_FALSE(admit({2, kMin, 1}, kNow, 0));
}

// The outside of the window is neither remembered nor refused (the age
// check refuses it); the edges of the 64-bit stamps neither wrap nor
// overflow.
TEST_F(SenderGuard, StampsAtTheEdgesOfTheWindowAndOfTheirRange)
{
    struct Case {
        int64_t stamp, age;
        bool remembered;
    };
    const Case cases[] = {
        {kNow - kWindow, kWindow, true},
        {kNow - kWindow - 1, kWindow, false},
        {kMax, kWindow, true},
        {kMax, kMax, true},
        {kMin, kWindow, false},
        {kMin, kMax, false},
        {kMin, 0, true},
        {kMax, kMin, false},
    };
    uint64_t sender = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "stamp " << c.stamp << " age " << c.age);
        ++sender;
        EXPECT_TRUE(admit({sender, c.stamp, 1}, kNow, c.age));
        EXPECT_EQ(admit({sender, c.stamp, 1}, kNow, c.age), !c.remembered);
    }
}

// Random traffic of many senders, past both bounds, with replays mixed in
// and the clock moving: nothing that was let through inside the window is
// ever let through again.
TEST_F(SenderGuard, NoReplayPassesInARandomFlood)
{
    use(32, 8);
    std::mt19937_64 random(7477);
    std::set<Sent> passed;
    std::vector<Sent> history;
    int64_t now = kNow;
    std::size_t replays_let_through = 0, fresh_let_through = 0;
    for (int i = 0; i < 40000; ++i) {
        if (i % 400 == 0)
            ++now;
        Sent m{};
        if (!history.empty() && random() % 3 == 0) {
            m = history[random() % history.size()];
        } else {
            m = {random() % 200, now - static_cast<int64_t>(random() % 40), random()};
            history.push_back(m);
        }
        const bool inside = zorv::detail::within_age(m.stamp, kWindow, now);
        const bool seen = passed.count(m) != 0;
        if (admit(m, now)) {
            if (seen && inside)
                ++replays_let_through;
            if (!seen)
                ++fresh_let_through;
            passed.insert(m);
        }
    }
    EXPECT_EQ(replays_let_through, 0u);
    EXPECT_GT(fresh_let_through, 1000u) << "the flood is not all refused";
    Zorv_guard_stats_t s = stats();
    EXPECT_LE(s.senders, 32u);
    EXPECT_LE(s.bytes, s.bytes_limit);
}

// The bytes of heap in use, as this process's allocator counts them:
// glibc's, or a sanitizer's own (which replaces glibc's). 0 under an
// allocator that says nothing (valgrind's).
long long heap_in_use()
{
    using Count = std::size_t (*)();
    static const auto sanitizer =
        reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
    if (sanitizer != nullptr)
        return static_cast<long long>(sanitizer());
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks) + static_cast<long long>(m.hblkhd);
}

// Whether heap_in_use sees an allocation at all.
bool heap_is_measured()
{
    // Through a pointer the compiler cannot see through, so that the
    // allocation is not left out.
    static void *(*volatile allocate)(std::size_t) = std::malloc;
    const long long before = heap_in_use();
    void *probe = allocate(std::size_t{1} << 20);
    const bool seen = heap_in_use() - before >= (1 << 20);
    std::free(probe);
    return seen;
}

// 100,000 distinct sources in one window, and one source sending without
// end: the heap that the guard holds, measured, stays under its bound.
TEST_F(SenderGuard, MemoryStaysUnderTheBoundWithAHundredThousandSources)
{
    constexpr uint32_t kSenders = 1000;
    const bool measured = heap_is_measured();
    guard_.reset();
    const long long before = heap_in_use();
    use(kSenders);
    for (uint64_t d = 0; d < 100000; ++d)
        admit({d, kNow - 30 + static_cast<int64_t>(d / 4000), d}, kNow);
    for (uint64_t i = 0; i < 100000; ++i)
        admit({7, kNow - 30 + static_cast<int64_t>(i / 4000), i}, kNow);
    const long long held = heap_in_use() - before;
    Zorv_guard_stats_t s = stats();
    EXPECT_LE(s.senders, uint64_t{kSenders});
    EXPECT_LE(s.bytes, s.bytes_limit);
    // A thousand senders of 64 messages: a few megabytes at most.
    EXPECT_LT(s.bytes_limit, uint64_t{4} << 20);
    if (!measured) {
        // Valgrind's allocator tells nothing; the plain and sanitizer
        // builds measure.
        std::printf("the heap cannot be measured under this allocator\n");
        return;
    }
    std::printf("held %lld, account %llu, bound %llu bytes\n", held,
                static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.bytes_limit));
    EXPECT_GT(held, 0) << "the allocations are seen";
    EXPECT_LE(static_cast<uint64_t>(held), s.bytes) << "the guard's own account is an upper bound";
    guard_.reset();
    // (glibc counts the chunks that its per-thread cache keeps as in use.)
    EXPECT_LT(heap_in_use() - before, held / 16) << "freeing the guard gives it back";
}

// ---- The exported calls -------------------------------------------------

TEST(GuardOptions, RefusedOptionsAreLoggedWithTheirCode)
{
    struct Case {
        const char *name;
        Zorv_guard_options_t options;
    };
    Zorv_guard_options_t reserved_u32{}, reserved_ptr{}, senders{}, per{};
    reserved_u32.reserved_u32[1] = 1;
    reserved_ptr.reserved[5] = &reserved_ptr;
    senders.max_senders = Zorv_GUARD_SENDERS_MAX + 1;
    per.per_sender = Zorv_GUARD_PER_SENDER_MAX + 1;
    for (const Case &c : {Case{"reserved_u32", reserved_u32}, Case{"reserved", reserved_ptr},
                          Case{"max_senders", senders}, Case{"per_sender", per}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(Zorv_guard_new(&c.options), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log.text(),
                  std::string("Replay guard: ") + Zorv_strerror(Zorv_ERR_INVALID) + "\n");
    }
    Zorv_guard_options_t largest{};
    largest.max_senders = 100000;
    largest.per_sender = Zorv_GUARD_PER_SENDER_MAX;
    LogCapture log;
    GuardPtr guard(Zorv_guard_new(&largest), &Zorv_guard_free);
    EXPECT_NE(guard, nullptr) << "the bounds are allowed themselves";
    GuardPtr defaults(Zorv_guard_new(nullptr), &Zorv_guard_free);
    ASSERT_NE(defaults, nullptr);
    Zorv_guard_stats_t s;
    Zorv_guard_get_stats(defaults.get(), &s);
    EXPECT_EQ(s.senders_max, static_cast<uint64_t>(Zorv_GUARD_SENDERS));
    EXPECT_EQ(log.text(), "");
}

// The record form: only verified signed messages are guarded; without a
// guard or a device nothing passes.
TEST(GuardCheck, GuardsOnlyVerifiedSignedRecordsAndFailsClosed)
{
    GuardPtr guard = make_guard();
    Zorv_devinfo_t dev = make_device();
    dev.timestampAge = kWindow;
    const std::string sig = signature_of(1);
    zorv::detail::JsonPtr body(json_object_new_object());
    Zorv_msg_t msg{};
    msg.jmsg = body.get();
    msg.source = kSourceA;
    msg.signature = sig.c_str();
    msg.cipher_flag = Zorv_CIPHER_HMAC_SHA256;
    msg.timestamp = static_cast<time_t>(zorv::detail::now_seconds());

    Zorv_msg_t unsigned_msg = msg, refused = msg, short_sig = msg;
    unsigned_msg.cipher_flag = Zorv_CIPHER_NONE;
    refused.refusal = Zorv_REFUSED_SIGNATURE;
    short_sig.signature = "abcd";
    for (int i = 0; i < 2; ++i)
        for (Zorv_msg_t *m : {&unsigned_msg, &refused, &short_sig}) {
            Zorv_msg_t copy = *m;
            EXPECT_TRUE(Zorv_guard_check(guard.get(), &dev, &copy));
            EXPECT_EQ(copy.refusal, m->refusal) << "left unchanged";
        }

    Zorv_msg_t copy = msg;
    EXPECT_TRUE(Zorv_guard_check(guard.get(), &dev, &copy));
    copy = msg;
    std::string upper = sig;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    copy.signature = upper.c_str();
    EXPECT_FALSE(Zorv_guard_check(guard.get(), &dev, &copy)) << "the digits in upper case";
    EXPECT_EQ(copy.refusal, Zorv_REFUSED_REPLAY);
    EXPECT_EQ(copy.jmsg, body.get()) << "the message stays the caller's";

    Zorv_msg_t other = msg;
    const std::string sig2 = signature_of(2);
    other.signature = sig2.c_str();
    for (auto [g, d] : {std::pair{static_cast<Zorv_guard_t *>(nullptr), &dev},
                        std::pair{guard.get(), static_cast<Zorv_devinfo_t *>(nullptr)}}) {
        copy = other;
        EXPECT_FALSE(Zorv_guard_check(g, d, &copy));
        EXPECT_EQ(copy.refusal, Zorv_REFUSED_REPLAY);
    }
    EXPECT_FALSE(Zorv_guard_check(guard.get(), &dev, nullptr));
    Zorv_guard_stats_t s;
    Zorv_guard_get_stats(guard.get(), &s);
    EXPECT_EQ(s.accepted, 1u);
    EXPECT_EQ(s.refused_replay, 1u);
    Zorv_guard_get_stats(nullptr, &s);
    EXPECT_EQ(s.accepted, 0u);
    Zorv_guard_get_stats(guard.get(), nullptr);
}

TEST(GuardCppLayer, OwnsItsHandleAndChecksMessages)
{
    zorv::Guard guard(10, 2);
    EXPECT_EQ(guard.stats().senders_max, 10u);
    EXPECT_EQ(guard.stats().per_sender, 2u);
    zorv::Guard moved = std::move(guard);
    EXPECT_NE(moved.get(), nullptr);
    EXPECT_EQ(guard.get(), nullptr); // NOLINT(bugprone-use-after-move): what a move leaves
    try {
        zorv::Guard too_big(Zorv_GUARD_SENDERS_MAX + 1);
        ADD_FAILURE() << "no exception";
    } catch (const zorv::Error &e) {
        EXPECT_EQ(e.code(), Zorv_ERR_INVALID);
    }
}

// ---- On the bus -----------------------------------------------------------

// A signed alive notification from source stamped at stamp, as a sender
// writes it.
std::string signed_alive(const std::string &source, int64_t stamp, int seq)
{
    std::string before = R"({"header":{"version":"0.4","source":")" + source +
                         R"(","targets":[],"devType":"sensor.temp","msgType":"notify",)"
                         R"("action":"alive","cipher":"hmac-sha256","signature":")";
    std::string after = R"(","timestamp":)" + std::to_string(stamp) +
                        R"(},"body":{"timeout":120,"seq":)" + std::to_string(seq) + "}}";
    return signed_text(before, after, kKeyA);
}

// What the guards refused of the datagrams that came.
struct Refused {
    std::size_t guard = 0;  // the guard per sender
    std::size_t of_0_2 = 0; // a guard of 0.2, given the same messages
};

class GuardOnTheBus : public BusTest {
protected:
    // Sends every datagram from a thread of its own, spread over spread_ms,
    // while this thread reads them and checks each against the guard as a
    // bridge does, and a copy against a guard of 0.2 that lives as long as
    // the test. Every datagram must come (the receive buffer holds them all).
    Refused run(const std::vector<std::string> &datagrams, int spread_ms, zorv::Guard &guard)
    {
        Node receiver(kGroup4, kKeyA);
        Node sender(kGroup4);
        int room = 16 << 20;
        if (setsockopt(receiver.bus.sfd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            setsockopt(receiver.bus.sfd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        Zorv_devinfo_t dev = make_device();
        dev.timestampAge = kWindow;
        dev.enabledCiphers = Zorv_CIPHER_HMAC_SHA256;
        std::thread send([&] {
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(static_cast<long long>(
                                std::size_t{1000} * static_cast<std::size_t>(spread_ms) * i /
                                datagrams.size())));
                raw_send(sender.bus, datagrams[i]);
            }
        });
        std::size_t came = 0;
        Refused refused;
        Zorv_msg_t batch[Zorv_READ_MSGS_MAX] = {};
        while (came < datagrams.size() && wait_readable(receiver.bus.sfd, 5000)) {
            std::size_t n = Zorv_read_msgs(&receiver.bus, batch, Zorv_READ_MSGS_MAX);
            for (std::size_t i = 0; i < n; ++i) {
                Zorv_msg_t &m = batch[i];
                if (m.refusal != Zorv_REFUSED_RECEIVE)
                    ++came;
                EXPECT_EQ(m.refusal, Zorv_REFUSED_NOTHING) << "the reader took every datagram";
                Zorv_msg_t copy = m;
                if (!Zorv_replay_check(old_.get(), &dev, &copy))
                    ++refused.of_0_2;
                if (!Zorv_guard_check(guard.get(), &dev, &m))
                    ++refused.guard;
                Zorv_msg_release(&m);
            }
        }
        send.join();
        EXPECT_EQ(came, datagrams.size()) << "every datagram came";
        return refused;
    }

    void SetUp() override
    {
        BusTest::SetUp();
        Zorv_replay_init(old_.get());
    }

    std::unique_ptr<Zorv_replay_t> old_ = std::make_unique<Zorv_replay_t>();
};

TEST_F(GuardOnTheBus, AThousandSignedDevicesAnnouncingWithinAFifthOfASecondAllPass)
{
    const int64_t now = zorv::detail::now_seconds();
    std::vector<std::string> datagrams;
    for (int d = 0; d < 1000; ++d)
        datagrams.push_back(signed_alive(source_of(static_cast<uint64_t>(d) + 1), now, d));
    zorv::Guard guard;
    Refused first = run(datagrams, 200, guard);
    EXPECT_EQ(first.guard, 0u);
    EXPECT_GT(first.of_0_2, 700u) << "the guard of 0.2 holds 256 messages";
    EXPECT_EQ(guard.stats().accepted, 1000u);
    // All of them again, replayed: every one refused.
    EXPECT_EQ(run(datagrams, 200, guard).guard, 1000u);
    EXPECT_EQ(guard.stats().refused_replay, 1000u);
}

// 40 seconds of traffic at 100 messages a second, stamped as it was sent
// (more than the guard of 0.2 held), and one device whose clock is 15 s
// behind, sending once a second: not one of its messages is refused. Then
// the whole recording again: every message refused.
TEST_F(GuardOnTheBus, ASenderFifteenSecondsBehindAtAHundredMessagesASecondLosesNothing)
{
    const int64_t start = zorv::detail::now_seconds() - 40;
    std::vector<std::string> datagrams;
    for (int second = 0; second < 40; ++second) {
        for (int i = 0; i < 100; ++i)
            datagrams.push_back(signed_alive(source_of(100 + static_cast<uint64_t>(i % 10)),
                                             start + second, second * 100 + i));
        datagrams.push_back(signed_alive(source_of(1), start + second - 15, second));
    }
    zorv::Guard guard;
    Refused first = run(datagrams, 500, guard);
    EXPECT_EQ(first.guard, 0u);
    EXPECT_GT(first.of_0_2, 20u) << "the guard of 0.2 refuses the late sender";
    EXPECT_EQ(guard.stats().accepted, datagrams.size());
    EXPECT_EQ(run(datagrams, 500, guard).guard, datagrams.size());
}

// 100,000 distinct sources within 20 s of stamps, at a guard that holds
// 1,000: the heap that it holds, measured, stays under its bound; what it
// refuses of the genuine messages past the bound, it counts; and every
// message sent again is refused. (Under valgrind, whose allocator says
// nothing and whose reader is slower, a tenth of the sources.)
TEST_F(GuardOnTheBus, AHundredThousandSourcesStayUnderTheBoundAndNoReplayPasses)
{
    const int64_t now = zorv::detail::now_seconds();
    zorv::Guard warm;
    // The batched read's buffers of this thread, made once, outside what
    // is measured.
    run({signed_alive(source_of(1), now, 0)}, 0, warm);
    const bool measured = heap_is_measured();
    const int count = measured ? 100000 : 10000;
    std::vector<std::string> datagrams;
    for (int d = 0; d < count; ++d)
        datagrams.push_back(signed_alive(source_of(1000 + static_cast<uint64_t>(d)),
                                         now - 20 + int64_t{d} * 20 / count, d));
    std::vector<std::string> again;
    for (int d = 0; d < count; d += 10)
        again.push_back(datagrams[static_cast<std::size_t>(d)]);

    const long long before = heap_in_use();
    zorv::Guard guard(1000);
    Refused first = run(datagrams, count / 40, guard);
    const long long held = heap_in_use() - before;
    Zorv_guard_stats_t s = guard.stats();
    EXPECT_LE(s.senders, 1000u);
    EXPECT_EQ(s.accepted + first.guard, static_cast<uint64_t>(count));
    EXPECT_EQ(first.guard, s.refused_forgotten + s.refused_table_full)
        << "what is refused past the bound is counted as such";
    EXPECT_LE(s.bytes, s.bytes_limit);
    if (measured) {
        EXPECT_LE(static_cast<uint64_t>(held), s.bytes_limit) << held << " bytes held";
    }
    std::printf("%d sources: %llu accepted, %llu refused past the bound, %lld bytes held "
                "(bound %llu)\n",
                count, static_cast<unsigned long long>(s.accepted),
                static_cast<unsigned long long>(first.guard), held,
                static_cast<unsigned long long>(s.bytes_limit));
    EXPECT_EQ(run(again, count / 400, guard).guard, again.size()) << "every replay refused";
}

// A message read as a view and again as a record is one message: the
// guard takes the first and refuses the second, whichever form comes
// first; the view form refuses by marking the view.
TEST_F(GuardOnTheBus, AViewAndARecordOfOneMessageAreOneMessage)
{
    Node receiver(kGroup4, kKeyA);
    Node sender(kGroup4);
    Zorv_devinfo_t dev = make_device();
    dev.timestampAge = kWindow;
    zorv::Guard guard;
    const int64_t now = zorv::detail::now_seconds();
    for (int view_first = 0; view_first < 2; ++view_first) {
        SCOPED_TRACE(view_first != 0 ? "view first" : "record first");
        const std::string datagram = signed_alive(kSourceA, now, view_first);
        std::vector<char> buffer(65536);
        bool admitted[2] = {};
        for (int copy = 0; copy < 2; ++copy) {
            raw_send(sender.bus, datagram);
            ASSERT_TRUE(wait_readable(receiver.bus.sfd, 2000));
            if ((copy == 0) == (view_first != 0)) {
                Zorv_view_t view{};
                ASSERT_TRUE(Zorv_read_view(&receiver.bus, buffer.data(), buffer.size(), &view));
                admitted[copy] = Zorv_guard_check_view(guard.get(), &dev, &view);
                EXPECT_EQ(view.refusal,
                          admitted[copy] ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_REPLAY);
            } else {
                Zorv_msg_t msg{};
                ASSERT_TRUE(Zorv_read_msg(&receiver.bus, &msg));
                admitted[copy] = Zorv_guard_check(guard.get(), &dev, &msg);
                Zorv_msg_release(&msg);
            }
        }
        EXPECT_TRUE(admitted[0]);
        EXPECT_FALSE(admitted[1]);
    }
    EXPECT_EQ(guard.stats().refused_replay, 2u);
}

} // namespace
