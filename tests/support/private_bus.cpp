// SPDX-License-Identifier: MIT
// private_bus.cpp - the test entry point, which moves the process into a
// private network namespace before any test opens a bus socket.
#include "private_bus.hpp"
#include "private_netns.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>

#ifndef ZORV_PRIVATE_BUS
#error "ZORV_PRIVATE_BUS must name the private-bus harness script"
#endif

namespace zorv_test {

namespace {

// Decides, before GoogleTest starts, whether this process may use a bus, and holds the helpers
// that tests use on it. Outside the private namespace main() runs the same program again under the
// harness and passes on its exit status. When that cannot be done, the tests run here with a
// non-empty g_reason, by which the bus fixtures skip themselves. The text is non-empty from the
// start, so bus tests stay off until main() has cleared it.
std::string g_reason = "not checked";

bool only_listing(int argc, char **argv)
{
    // Listing opens no bus, so it needs no namespace and works where none can be made.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

// Runs this same program under the harness and returns its exit status,
// or 77 when the harness could not make a namespace.
int rerun_inside(int argc, char **argv)
{
    // The harness is a script, so the program is named by its own path.
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0)
        return 77;
    self[n] = '\0';
    pid_t pid = fork();
    if (pid < 0)
        return 77;
    if (pid == 0) {
        std::vector<char *> args;
        args.push_back(const_cast<char *>(ZORV_PRIVATE_BUS));
#ifdef ZORV_TEST_EMULATOR
        // A binary of a cross build runs on this machine only through the
        // emulator; the harness is the machine's own shell.
        args.push_back(const_cast<char *>(ZORV_TEST_EMULATOR));
#endif
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        // Set in the child only. The rerun finds it in main() and does not start yet another one
        // if it is still outside the namespace.
        setenv("ZORV_PRIVATE_BUS_TRIED", "1", 1);
        execv(ZORV_PRIVATE_BUS, args.data());
        // A failed exec counts as "no namespace", so the parent goes on and skips the bus tests.
        _exit(77);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // The shell's convention for death by signal: SIGSEGV (11) becomes 139, which cannot be
    // mistaken for 77.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

const std::string &no_private_bus_reason() { return g_reason; }

std::vector<std::string> lines_of(const std::string &all)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        // "a\nb" gives end 2 and "a\n", then no newline, end 3 and "b". Empty text gives no lines.
        size_t end = nl == std::string::npos ? all.size() : nl + 1;
        out.push_back(all.substr(start, end - start));
        start = end;
    }
    return out;
}

Zorv_businfo_t join_or_fail(const char *group, const char *port, int hops)
{
    Zorv_businfo_t bus{};
    bus.sfd = -1;
    bus.hops = hops;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The caller
    // therefore gets bus back after a failure too.
    EXPECT_TRUE(Zorv_join_bus(group, port, hops, 1, &bus)) << "join " << group;
    return bus;
}

Zorv_devinfo_t make_device(const char *addr, const char *devType)
{
    Zorv_devinfo_t dev{};
    std::snprintf(dev.addr, sizeof dev.addr, "%s", addr);
    dev.devType = devType;
    dev.alivemax = 60;
    dev.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    dev.enabledCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    dev.sendCipher = Zorv_CIPHER_NONE;
    dev.timestampAge = 0;
    return dev;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both give false.
    return poll(&p, 1, timeout_ms) == 1;
}

void read_message(const Zorv_businfo_t &bus, Received &out, int timeout_ms)
{
    // Done before the wait, so after a timeout ok is false and the previous message is not taken
    // for a new one.
    out.release();
    if (wait_readable(bus.sfd, timeout_ms))
        read_bus(bus, out);
}

int raw_member(const char *group, const char *port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *ai = nullptr;
    if (getaddrinfo(group, port, &hints, &ai) != 0)
        return -1;
    int fd = socket(ai->ai_family, SOCK_DGRAM, 0);
    int one = 1;
    // Must precede bind: it lets this socket share the port with the bus socket under test.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // From here ok gathers the results, so a failed step skips the later ones and ends in the one
    // cleanup below. On success the caller owns the descriptor.
    bool ok = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (ai->ai_family == AF_INET) {
        ip_mreq m{};
        m.imr_multiaddr = reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr;
        ok = ok && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    } else {
        ipv6_mreq m{};
        m.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
        ok = ok && setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    // Only now, as bind and the membership requests read the address from this list.
    freeaddrinfo(ai);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string raw_receive(int fd, int timeout_ms)
{
    if (!wait_readable(fd, timeout_ms))
        return {};
    // Larger than any ordinary UDP payload (65507 bytes over IPv4), so nothing is cut off. A
    // timeout, an error and an empty datagram all come back as an empty string.
    std::string buf(65536, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
}

void raw_send(const Zorv_businfo_t &bus, const std::string &bytes)
{
    ssize_t n = sendto(bus.sfd, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&bus.addr), bus.addrlen);
    // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

} // namespace zorv_test

int main(int argc, char **argv)
{
    using namespace zorv_test;
    // Tested first, because the rerun inside the namespace also has ZORV_PRIVATE_BUS_TRIED set.
    if (inside_private_bus()) {
        g_reason.clear();
    } else if (only_listing(argc, argv)) {
        g_reason = "listing only";
    } else if (std::getenv("ZORV_PRIVATE_BUS_TRIED") == nullptr) {
        int status = rerun_inside(argc, argv);
        if (status != 77)
            return status;
        g_reason = "no private network namespace can be made here (needs unshare and ip); "
                   "bus tests are skipped rather than run on the host network";
    } else {
        g_reason = "the private-bus harness could not make a namespace";
    }
    // Comes after the rerun, since it removes the flags it knows from argv and the rerun must get
    // them all.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
