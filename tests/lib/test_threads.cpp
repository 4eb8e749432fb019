// SPDX-License-Identifier: MIT
// Three buses read at once from three threads (one of them in batches),
// while three more threads send through the same bus records: what zorv.h says is safe across
// threads. Run under ThreadSanitizer by the deep checks (check-tsan), where a buffer or any other
// state shared by the readers shows as a data race.
#include <atomic>
#include <chrono>
#include <iterator>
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
    long window = 1; // messages that may be on their way at once
};

// Sends message i once the reader has taken message i - window, so that no
// socket queue overflows however slowly the reader runs.
void send_all(Lane &lane)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (long i = 0; i < kMessages && !lane.failed; ++i) {
        while (lane.received.load() <= i - lane.window &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (!send_seq(lane.node.bus, lane.dev, i))
            lane.failed = true;
    }
}

enum class Reader { Msg, Bus, Batch };

// Whether a message read from the lane's bus verifies, concerns the device,
// is the next one and is new.
bool takes(Lane &lane, Zorv_msg_t &msg, long expected)
{
    return msg.refusal == Zorv_REFUSED_NOTHING &&
           Zorv_accept_msg(&lane.dev, msg.jtargets, msg.cipher_flag, msg.timestamp) &&
           std::string(msg.source) == lane.dev.addr && seq_of(msg.jmsg) == expected &&
           Zorv_replay_check(lane.guard.get(), &lane.dev, &msg);
}

// Takes every message of its own bus, in order, with Zorv_read_msg,
// Zorv_read_bus or Zorv_read_msgs; each must verify, concern the device and
// be new.
void read_all(Lane &lane, Reader reader)
{
    for (long i = 0; i < kMessages && !lane.failed;) {
        if (!wait_readable(lane.node.bus.sfd, 10000)) {
            lane.failed = true;
            return;
        }
        long taken = 0;
        bool ok = true;
        if (reader == Reader::Batch) {
            Zorv_msg_t msgs[8] = {};
            std::size_t n = Zorv_read_msgs(&lane.node.bus, msgs, std::size(msgs));
            for (std::size_t k = 0; k < n; ++k) {
                ok = ok && takes(lane, msgs[k], i + taken);
                ++taken;
                Zorv_msg_release(&msgs[k]);
            }
        } else if (reader == Reader::Msg) {
            Zorv_msg_t msg{};
            Zorv_read_msg(&lane.node.bus, &msg);
            ok = takes(lane, msg, i);
            taken = 1;
            Zorv_msg_release(&msg);
        } else {
            Received r;
            ok = read_bus(lane.node.bus, r) &&
                 Zorv_accept_msg(&lane.dev, r.jtargets, r.cipher_flag, r.timestamp) &&
                 std::string(r.source) == lane.dev.addr && seq_of(r) == i;
            taken = 1;
        }
        if (!ok) {
            lane.failed = true;
            return;
        }
        i += taken;
        lane.received = i;
    }
}

class Threads : public BusTest {};

TEST_F(Threads, ThreeBusesAreReadAtOnceWhileOtherThreadsSend)
{
    Lane a(kGroup4, kKeyA, kSourceA);
    Lane b("239.255.12.35", kKeyB, kSourceB);
    // Read in batches, with several messages on their way at once.
    Lane c("239.255.12.36", kKeyA, kSourceB);
    c.window = 8;
    for (Lane *lane : {&a, &b, &c})
        ASSERT_GE(lane->node.bus.sfd, 0);
    LogCapture log; // set before the threads start, as zorv.h asks

    std::thread threads[] = {std::thread(read_all, std::ref(a), Reader::Msg),
                             std::thread(read_all, std::ref(b), Reader::Bus),
                             std::thread(read_all, std::ref(c), Reader::Batch),
                             std::thread(send_all, std::ref(a)),
                             std::thread(send_all, std::ref(b)),
                             std::thread(send_all, std::ref(c))};
    for (std::thread &t : threads)
        t.join();
    for (Lane *lane : {&a, &b, &c}) {
        EXPECT_FALSE(lane->failed);
        EXPECT_EQ(lane->received, kMessages);
    }
    EXPECT_EQ(a.guard->count, static_cast<uint32_t>(kMessages));
    EXPECT_EQ(c.guard->count, static_cast<uint32_t>(kMessages));
    EXPECT_EQ(log.text(), "");
}

} // namespace
