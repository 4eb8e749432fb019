// SPDX-License-Identifier: MIT
// Load and soak: a sender process pushes signed messages to a receiver on
// the private bus; every one must arrive verified and in order, and the
// receiver's resident memory must not grow. Then a flood of mutated
// datagrams at full speed, after which the receiver still takes the next
// genuine message.
//
// Sender and receiver are two processes: calls into the library must not
// overlap, and a thread of each would share its receive buffer.
//
// The counts are modest by default; ZORV_SOAK_MESSAGES and ZORV_SOAK_FLOOD
// set them (tests/soak/run runs the full figures).
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// Under a memory checker everything is some fifty times slower and the
// resident size is the checker's; the counts shrink and memory is not
// compared.
bool under_memory_checker()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return RUNNING_ON_VALGRIND != 0;
#endif
}

long count_from_env(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return under_memory_checker() ? fallback / 10 : fallback;
    return std::strtol(text, nullptr, 10);
}

// Resident pages of this process. Read without stdio, whose first use
// maps pages of its own and would count as growth.
long resident_pages()
{
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0)
        return -1;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char *end = nullptr;
    std::strtol(text, &end, 10); // total size, then the resident pages
    return std::strtol(end, nullptr, 10);
}

long kib(long pages) { return pages * (sysconf(_SC_PAGESIZE) / 1024); }

// Bytes of the heap in use: what a leak adds to, whatever the kernel does
// with the pages.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Messages in flight at most: what a receive queue holds without drops even
// when only the unprivileged buffer size can be had.
constexpr long kWindow = 128;
constexpr long kAckEvery = 32;

void enlarge_receive_buffer(int fd)
{
    int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool write_all(int fd, const void *data, std::size_t len)
{
    return write(fd, data, len) == static_cast<ssize_t>(len);
}

bool read_all(int fd, void *data, std::size_t len)
{
    return read(fd, data, len) == static_cast<ssize_t>(len);
}

// A child process that runs body and exits with its result; the parent
// kills it if the test ends first.
class Child {
public:
    template <typename Body>
    explicit Child(Body body)
    {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0)
            _exit(body());
    }
    ~Child()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }
    // The exit status, or -1 when it did not exit normally.
    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

Zorv_devinfo_t sender_device()
{
    Zorv_devinfo_t dev = make_device(kSourceB, "load.sender");
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    return dev;
}

// The sender: at most kWindow messages ahead of what the receiver has
// reported through credits.
int run_sender(long total, int credits_fd)
{
    Node node(kGroup4, kKeyA);
    Zorv_devinfo_t dev = sender_device();
    long acked = 0;
    for (long seq = 0; seq < total; ++seq) {
        while (seq >= acked + kWindow)
            if (!read_all(credits_fd, &acked, sizeof acked))
                return 3;
        if (!send_seq(node.bus, dev, seq))
            return 2;
    }
    return 0;
}

class Soak : public testing::Test {
protected:
    void SetUp() override
    {
        ZORV_REQUIRE_PRIVATE_BUS();
        // A pipe whose reader has gone reports EPIPE instead of killing us.
        previous_ = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override { signal(SIGPIPE, previous_); }

private:
    sighandler_t previous_ = SIG_DFL;
};

TEST_F(Soak, EverySignedMessageArrivesInOrderAndMemoryStaysFlat)
{
    const long total = count_from_env("ZORV_SOAK_MESSAGES", 20000);
    ASSERT_GE(total, 2000) << "the memory comparison needs a run past the first thousand";
    Node receiver(kGroup4, kKeyA);
    enlarge_receive_buffer(receiver.bus.sfd);
    Zorv_devinfo_t me = make_device();
    me.timestampAge = 60;
    Pipe credits;

    auto start = std::chrono::steady_clock::now();
    Child sender([&] {
        close(credits.fd[1]);
        return run_sender(total, credits.fd[0]);
    });
    ASSERT_TRUE(sender.started());
    close(credits.fd[0]);
    credits.fd[0] = -1;

    long verified = 0, rss_after_first_thousand = -1;
    std::size_t heap_after_first_thousand = 0;
    Received r;
    for (long seq = 0; seq < total; ++seq) {
        read_message(receiver.bus, r, 5000);
        if (!r.ok) {
            ADD_FAILURE() << "message " << seq << " did not arrive verified";
            break;
        }
        if (seq_of(r) != seq || r.cipher_flag != Zorv_CIPHER_HMAC_SHA256 ||
            std::strcmp(r.source, kSourceB) != 0 ||
            !Zorv_accept_msg(&me, r.jtargets, r.cipher_flag, r.timestamp)) {
            ADD_FAILURE() << "message " << seq << " came as " << seq_of(r);
            break;
        }
        ++verified;
        // Once the sender has sent its last message it stops reading credits.
        if (verified % kAckEvery == 0 && !write_all(credits.fd[1], &verified, sizeof verified)) {
            ASSERT_EQ(errno, EPIPE) << std::strerror(errno);
        }
        if (verified == 1000) {
            rss_after_first_thousand = resident_pages();
            heap_after_first_thousand = heap_in_use();
        }
    }
    // Measured as after the first thousand: with the last message still held.
    long rss_end = resident_pages();
    std::size_t heap_end = heap_in_use();
    // A sender still waiting for credits (after a failure) sees the end.
    close(credits.fd[1]);
    credits.fd[1] = -1;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(sender.wait(), 0) << "every send succeeded";
    EXPECT_EQ(verified, total);
    EXPECT_FALSE(wait_readable(receiver.bus.sfd, 100)) << "nothing arrives beyond the last";

    std::printf("soak: %ld messages sent, %ld verified in order, %ld lost, %.0f messages/s; "
                "resident %ld KiB after 1000, %ld KiB after %ld; heap in use %zu and %zu "
                "bytes\n",
                total, verified, total - verified, static_cast<double>(verified) / seconds,
                kib(rss_after_first_thousand), kib(rss_end), verified, heap_after_first_thousand,
                heap_end);
    if (!under_memory_checker()) {
        // Nothing kept per message: a leak of one allocation a message
        // would be hundreds of kilobytes here. The resident pages may move
        // by a few as the kernel and the allocator see fit, never by the
        // thousands that per-message growth makes.
        EXPECT_LE(heap_end, heap_after_first_thousand + 4096) << "the heap in use grew";
        EXPECT_LE(kib(rss_end - rss_after_first_thousand), 64) << "resident memory grew";
    }
}

// A genuine signed message turned into something else by one of a few
// kinds of damage; the 64 signature digits are left alone (a change of
// their letter case would still be genuine).
std::string mutate(const std::string &genuine, std::size_t sig_at, std::mt19937_64 &rng)
{
    std::string m = genuine;
    auto pick = [&](std::size_t n) {
        return static_cast<std::size_t>(rng() % std::max<std::size_t>(n, 1));
    };
    auto outside_signature = [&] {
        std::size_t i = pick(m.size() - 64);
        return i < sig_at ? i : i + 64;
    };
    switch (rng() % 6) {
    case 0: { // one bit flipped
        char &c = m[outside_signature()];
        c = static_cast<char>(c ^ (1 << (rng() % 8)));
        break;
    }
    case 1: // one byte replaced
        m[outside_signature()] = static_cast<char>(1 + rng() % 255);
        break;
    case 2: // cut short
        m.resize(pick(m.size()));
        break;
    case 3: // a byte inserted
        m.insert(outside_signature(), 1, static_cast<char>(rng() % 256));
        break;
    case 4: // a stretch repeated
        m.insert(sig_at + 64 + pick(m.size() - sig_at - 64), m.substr(pick(sig_at), 16));
        break;
    default: // bytes from nowhere
        m.assign(1 + pick(1400), '\0');
        for (char &c : m)
            c = static_cast<char>(rng() % 256);
        break;
    }
    return m == genuine ? m + " " : m;
}

TEST_F(Soak, AFloodOfDamagedDatagramsIsRefusedAndTheNextGenuineOneTaken)
{
    const long flood = count_from_env("ZORV_SOAK_FLOOD", 20000);
    Node receiver(kGroup4, kKeyA);
    enlarge_receive_buffer(receiver.bus.sfd);
    Pipe done, drained;

    Child sender([&] {
        Node node(kGroup4, kKeyA);
        Zorv_devinfo_t dev = sender_device();
        // A genuine text, as the library writes it, read off the wire.
        RawMember raw(kGroup4);
        if (raw.fd < 0 || !send_seq(node.bus, dev, -1))
            return 2;
        std::string genuine = raw_receive(raw.fd);
        std::size_t sig_at = genuine.find("\"signature\":\"") + 13;
        std::mt19937_64 rng(20261220);
        for (long i = 0; i < flood; ++i) {
            std::string m = mutate(genuine, sig_at, rng);
            // Full speed: a full queue drops datagrams, which is allowed.
            sendto(node.bus.sfd, m.data(), m.size(), 0,
                   reinterpret_cast<const sockaddr *>(&node.bus.addr), node.bus.addrlen);
        }
        char c = 'd';
        if (!write_all(done.fd[1], &c, 1) || !read_all(drained.fd[0], &c, 1))
            return 3;
        return send_seq(node.bus, dev, 4242) ? 0 : 4;
    });
    ASSERT_TRUE(sender.started());

    FILE *sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    FILE *previous = Zorv_error_log;
    Zorv_error_log = sink; // every refusal formats its lines for real
    long received = 0, accepted = 0, genuine = 0;
    bool sender_done = false;
    Received r;
    for (;;) {
        if (!wait_readable(receiver.bus.sfd, 200)) {
            if (sender_done)
                break;
            pollfd p{done.fd[0], POLLIN, 0};
            sender_done = poll(&p, 1, 0) == 1;
            continue;
        }
        read_message(receiver.bus, r, 0);
        ++received;
        if (r.ok) {
            // Only the genuine text that the sender started with may pass.
            if (seq_of(r) == -1)
                ++genuine;
            else
                ++accepted;
        }
    }
    Zorv_error_log = previous;
    std::fclose(sink);

    char c = 'g';
    ASSERT_TRUE(write_all(drained.fd[1], &c, 1));
    read_message(receiver.bus, r, 5000);
    ASSERT_TRUE(r.ok) << "the genuine message after the flood";
    EXPECT_EQ(seq_of(r), 4242);
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(accepted, 0) << "a damaged datagram was accepted";
    EXPECT_LE(genuine, 1);
    EXPECT_GT(received, flood / 100) << "the receiver kept reading";
    std::printf("flood: %ld damaged datagrams sent, %ld read and refused, %ld dropped by the "
                "kernel, then the next genuine message accepted\n",
                flood, received - genuine, flood + genuine - received);
}

} // namespace
