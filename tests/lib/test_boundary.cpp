// SPDX-License-Identifier: MIT
// The C boundary: a read whose buffers cannot be allocated refuses with
// ENOMEM and leaves the datagram queued for the next read, on every read
// entry point; an exception thrown by the caller's logger changes no
// result; a thread cancelled inside a blocking read ends as cancelled
// rather than aborting the process.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "boundary.hpp"
#include "message_support.hpp"

using namespace zorv_test;

namespace {

// One way into the read path: reads one datagram of bus into *out and
// says whether it was accepted.
struct ReadEntry {
    const char *name;
    std::function<bool(const Zorv_businfo_t &, Zorv_msg_t *out)> read;
    bool tells_errno = true; // Zorv_read_bus has no record to say it in
};

bool by_read_bus(const Zorv_businfo_t &bus, Zorv_msg_t *out)
{
    Zorv_msg_t &m = *out;
    m.refusal = Zorv_REFUSED_RECEIVE; // what Zorv_read_bus does not say
    bool ok =
        Zorv_read_bus(&bus, &m.jmsg, &m.version, &m.source, &m.jtargets, &m.msgType, &m.devType,
                      &m.action, &m.cipher, &m.cipher_flag, &m.signature, &m.timestamp);
    if (ok)
        m.refusal = Zorv_REFUSED_NOTHING;
    return ok;
}

const ReadEntry kReadEntries[] = {
    {"ReadMsg", [](const Zorv_businfo_t &b, Zorv_msg_t *m) { return Zorv_read_msg(&b, m); }},
    {"ReadBus", by_read_bus, false},
    {"ReadMsgs",
     [](const Zorv_businfo_t &b, Zorv_msg_t *m) {
         return Zorv_read_msgs(&b, m, 1) == 1 && m->refusal == Zorv_REFUSED_NOTHING;
     }},
    {"ReadMsgsClaimed",
     [](const Zorv_businfo_t &b, Zorv_msg_t *m) {
         char claimed[1][Zorv_ADDR_LEN + 1];
         return Zorv_read_msgs_claimed(&b, m, claimed, 1) == 1 &&
                m->refusal == Zorv_REFUSED_NOTHING;
     }},
    {"ReadMsgAnswering",
     [](const Zorv_businfo_t &b, Zorv_msg_t *m) {
         Zorv_devinfo_t device = make_device();
         Zorv_answers_t answers;
         Zorv_answers_init(&answers);
         return Zorv_read_msg_answering(&b, &device, &answers, m, 2000);
     }},
};

class FailedAllocation : public BusTestWithParam<ReadEntry> {};

// On a thread of its own, whose buffers are not made yet: the first read
// cannot have them, and refuses; the datagram waits, and the next read,
// with memory again, takes it.
TEST_P(FailedAllocation, RefusesWithNoMemoryAndTheNextReadTakesTheDatagram)
{
    const ReadEntry &entry = GetParam();
    Node node(kGroup4);
    std::string text = message_text(good_fields(), "{\"n\":1}");
    raw_send(node.bus, text);
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
    std::thread reader([&] {
        Zorv_msg_t first{};
        fail_next_allocations(2); // the buffer, and a batch's second piece
        EXPECT_FALSE(entry.read(node.bus, &first));
        EXPECT_EQ(first.refusal, Zorv_REFUSED_RECEIVE);
        if (entry.tells_errno) {
            EXPECT_EQ(first.sys_errno, ENOMEM);
        }
        EXPECT_EQ(first.jmsg, nullptr);
        fail_next_allocations(0);
        EXPECT_TRUE(wait_readable(node.bus.sfd, 0)) << "the datagram was not left queued";
        Zorv_msg_t second{};
        EXPECT_TRUE(entry.read(node.bus, &second)) << Zorv_refusal_text(second.refusal);
        EXPECT_STREQ(second.source, kSourceA);
        Zorv_msg_release(&second);
    });
    reader.join();
}

INSTANTIATE_TEST_SUITE_P(Reads, FailedAllocation, testing::ValuesIn(kReadEntries), case_name);

// A logger of the caller's that throws: the line is lost, the result is
// what it is without a logger, and nothing reaches the caller.
TEST(Boundary, ALoggerThatThrowsChangesNoResult)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node node(kGroup4);
    Zorv_set_logger([](void *, int, int, const char *) { throw std::runtime_error("logger"); },
                    nullptr);
    struct Reset {
        ~Reset() { Zorv_set_logger(nullptr, nullptr); }
    } reset;
    raw_send(node.bus, "not json");
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
    Zorv_msg_t msg{};
    EXPECT_NO_THROW(EXPECT_FALSE(Zorv_read_msg(&node.bus, &msg)));
    EXPECT_EQ(msg.refusal, Zorv_REFUSED_JSON);
    Zorv_devinfo_t device = make_device();
    int err = -1;
    EXPECT_NO_THROW(EXPECT_EQ(Zorv_send(&node.bus, &device, nullptr, "a", nullptr, nullptr, &err),
                              Zorv_ERR_INVALID));
    EXPECT_EQ(err, 0);
}

// A cancelled thread unwinds through the library: the boundary lets the
// forced unwind pass, which swallowed would abort the process.
TEST(Boundary, AThreadCancelledInABlockingReadEndsCancelled)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node node(kGroup4);
    struct Shared {
        const Zorv_businfo_t *bus;
        std::atomic<pid_t> tid{0};
    } shared{&node.bus};
    pthread_t reader;
    auto body = [](void *arg) -> void * {
        auto *s = static_cast<Shared *>(arg);
        s->tid = gettid();
        Zorv_msg_t msg{};
        Zorv_read_msg(s->bus, &msg); // nothing comes
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&reader, nullptr, body, &shared), 0);
    // Cancelled once it sleeps in the read's receive, not before.
    bool asleep = false;
    for (int i = 0; i < 500 && !asleep; ++i) {
        pid_t tid = shared.tid;
        std::string stat;
        if (tid != 0) {
            std::FILE *f =
                std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
            char buf[512] = {};
            if (f != nullptr) {
                std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                std::fclose(f);
                stat.assign(buf, n);
            }
        }
        // The state follows the command's closing parenthesis.
        std::size_t paren = stat.rfind(')');
        asleep = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
        if (!asleep)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(asleep) << "the reader never blocked in its read";
    ASSERT_EQ(pthread_cancel(reader), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(reader, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
}

} // namespace
