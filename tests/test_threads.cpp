// SPDX-License-Identifier: MIT
// Two buses read at once from two threads, while two more threads send
// through the same bus records: what zorv.h says is safe across threads.
// Run under ThreadSanitizer by the deep checks (check-tsan), where a buffer
// or any other state shared by the readers shows as a data race.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// Fewer than a replay guard holds: all of them are taken as new.
constexpr long kMessages = 200;
static_assert(kMessages <= Zorv_REPLAY_CAPACITY);

// One bus with its own group, device and replay guard; read by one thread
// and written by another.
struct Lane {
    Lane(const char *group, unsigned char *key, const char *source)
        : node(group, key), dev(make_device(source))
    {
        dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
        dev.timestampAge = 60;
        Zorv_replay_init(guard.get());
    }
    Node node;
    Zorv_devinfo_t dev;
    std::unique_ptr<Zorv_replay_t> guard = std::make_unique<Zorv_replay_t>();
    std::atomic<long> received{0}; // messages the reader took, in order
    std::atomic<bool> failed{false};
};

// Sends message i once the reader has taken message i - 1, so that no
// socket queue overflows however slowly the reader runs.
void send_all(Lane &lane)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (long i = 0; i < kMessages && !lane.failed; ++i) {
        while (lane.received.load() < i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (!send_seq(lane.node.bus, lane.dev, i))
            lane.failed = true;
    }
}

// Takes every message of its own bus, in order, with Zorv_read_msg or
// Zorv_read_bus; each must verify, concern the device and be new.
void read_all(Lane &lane, bool with_read_msg)
{
    for (long i = 0; i < kMessages && !lane.failed; ++i) {
        if (!wait_readable(lane.node.bus.sfd, 10000)) {
            lane.failed = true;
            return;
        }
        long seq = -1;
        bool fresh = false;
        if (with_read_msg) {
            Zorv_msg_t msg{};
            if (Zorv_read_msg(&lane.node.bus, &msg) &&
                Zorv_accept_msg(&lane.dev, msg.jtargets, msg.cipher_flag, msg.timestamp) &&
                std::string(msg.source) == lane.dev.addr) {
                seq = seq_of(msg.jmsg);
                fresh = Zorv_replay_check(lane.guard.get(), &lane.dev, &msg);
            }
            Zorv_msg_release(&msg);
        } else {
            Received r;
            if (read_bus(lane.node.bus, r) &&
                Zorv_accept_msg(&lane.dev, r.jtargets, r.cipher_flag, r.timestamp) &&
                std::string(r.source) == lane.dev.addr) {
                seq = seq_of(r.jmsg);
                fresh = true;
            }
        }
        if (seq != i || !fresh) {
            lane.failed = true;
            return;
        }
        lane.received = i + 1;
    }
}

class Threads : public BusTest {};

TEST_F(Threads, TwoBusesAreReadAtOnceWhileOtherThreadsSend)
{
    Lane a(kGroup4, kKeyA, kSourceA);
    Lane b("239.255.12.35", kKeyB, kSourceB);
    ASSERT_GE(a.node.bus.sfd, 0);
    ASSERT_GE(b.node.bus.sfd, 0);
    LogCapture log; // set before the threads start, as zorv.h asks

    std::thread threads[] = {
        std::thread(read_all, std::ref(a), true), std::thread(read_all, std::ref(b), false),
        std::thread(send_all, std::ref(a)), std::thread(send_all, std::ref(b))};
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(a.failed);
    EXPECT_FALSE(b.failed);
    EXPECT_EQ(a.received, kMessages);
    EXPECT_EQ(b.received, kMessages);
    EXPECT_EQ(a.guard->count, static_cast<uint32_t>(kMessages));
    EXPECT_EQ(log.text(), "");
}

} // namespace
