// SPDX-License-Identifier: MIT
// footprint.cpp - what a device program costs in memory, measured on a
// private bus through the public interface alone. Prints "name value" lines
// in KiB or bytes, which tests/footprint/run holds against docs/footprint.md.
//
//   zorv_footprint device     resident memory (peak) of a minimal device:
//                             join, announce, answer one request
//   zorv_footprint threads N  resident memory that each of N threads adds
//                             by reading one message
//   zorv_footprint stack      stack that one read of the deepest message
//                             that the parser takes uses, signed and not
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zorv.h"

namespace {

constexpr const char *kGroup = "239.255.41.41";
constexpr const char *kPort = "7441";
constexpr const char *kDevice = "00000000-0000-4000-8000-00000000f001";
constexpr const char *kAsker = "00000000-0000-4000-8000-00000000f002";
unsigned char g_key[32] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "zorv_footprint: %s\n", what);
    std::exit(1);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        die("cannot read /proc/self/status");
    char line[256];
    long kib = -1;
    std::size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, len) == 0 && line[len] == ':')
            kib = std::strtol(line + len + 1, nullptr, 10);
    std::fclose(f);
    if (kib < 0)
        die("no such field in /proc/self/status");
    return kib;
}

Zorv_devinfo_t device(const char *addr, uint32_t cipher)
{
    Zorv_devinfo_t dev{};
    std::snprintf(dev.addr, sizeof dev.addr, "%s", addr);
    dev.devType = "sensor.temp";
    dev.alivemax = 30;
    dev.vendorId = "acme";
    dev.productId = "t-1000";
    dev.version = "1.0";
    dev.supportedCiphers = cipher;
    dev.enabledCiphers = cipher;
    dev.sendCipher = cipher;
    dev.timestampAge = 60;
    return dev;
}

Zorv_security_t g_security{Zorv_CIPHER_HMAC_SHA256, g_key};

Zorv_businfo_t join(bool with_key)
{
    Zorv_businfo_t bus{};
    bus.hops = 1;
    if (with_key) {
        bus.securities = &g_security;
        bus.securities_nb = 1;
    }
    if (!Zorv_join_bus(kGroup, kPort, 1, 1, &bus))
        die("cannot join the bus (run it inside scripts/private-bus)");
    return bus;
}

// The minimal device of the README: join, announce, answer. A child asks
// for the description until the answer comes; the figure is the device's
// peak resident memory.
int device_program()
{
    pid_t asker = fork();
    if (asker < 0)
        die("fork");
    if (asker == 0) {
        Zorv_businfo_t bus = join(false);
        Zorv_devinfo_t dev = device(kAsker, Zorv_CIPHER_NONE);
        for (int i = 0; i < 200; ++i) {
            Zorv_write_busl(&bus, &dev, "request", "getDescription", nullptr, kDevice, nullptr);
            usleep(20000);
        }
        _exit(0);
    }
    Zorv_businfo_t bus = join(false);
    Zorv_devinfo_t dev = device(kDevice, Zorv_CIPHER_NONE);
    if (!Zorv_notify_alive(&bus, &dev))
        die("cannot announce");
    bool answered = false;
    while (!answered) {
        Zorv_msg_t msg{};
        if (Zorv_read_msg(&bus, &msg))
            answered = Zorv_reply_standard(&bus, &dev, &msg);
        Zorv_msg_release(&msg);
    }
    std::printf("device_rss_kib %ld\n", status_kib("VmHWM"));
    kill(asker, SIGTERM);
    waitpid(asker, nullptr, 0);
    close(bus.sfd);
    return 0;
}

// N threads each read one message from one bus and then wait, so that
// what they hold stays held while the process's resident memory is read.
int threads_program(int n)
{
    Zorv_businfo_t bus = join(false);
    Zorv_devinfo_t dev = device(kDevice, Zorv_CIPHER_NONE);
    // The first read and send of the process are the main thread's: what
    // the library sets up once is not counted per thread.
    Zorv_write_busl(&bus, &dev, "notify", "reading", nullptr, nullptr);
    Zorv_msg_t first{};
    Zorv_read_msg(&bus, &first);
    Zorv_msg_release(&first);

    long before = status_kib("VmRSS");
    std::atomic<int> done{0};
    std::atomic<bool> leave{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
        readers.emplace_back([&] {
            Zorv_msg_t msg{};
            Zorv_read_msg(&bus, &msg);
            Zorv_msg_release(&msg);
            ++done;
            while (!leave)
                usleep(1000);
        });
    while (done < n) {
        json_object *body = json_object_new_object();
        json_object_object_add(body, "celsius", json_object_new_double(21.5));
        Zorv_write_busl(&bus, &dev, "notify", "reading", body, nullptr);
        usleep(2000);
    }
    long after = status_kib("VmRSS");
    leave = true;
    for (auto &t : readers)
        t.join();
    std::printf("thread_kib %ld\n", (after - before + n - 1) / n);
    close(bus.sfd);
    return 0;
}

// ---- Stack depth ---------------------------------------------------------

constexpr std::size_t kStackSize = 1 << 20;
constexpr unsigned char kPaint = 0xa5;

struct StackRun {
    void (*work)(const Zorv_businfo_t *);
    const Zorv_businfo_t *bus;
};

void *run_work(void *arg)
{
    auto *run = static_cast<StackRun *>(arg);
    if (run->work != nullptr)
        run->work(run->bus);
    return nullptr;
}

// Bytes of a painted stack of its own that a thread running work touched.
std::size_t stack_used(void (*work)(const Zorv_businfo_t *), const Zorv_businfo_t *bus)
{
    void *stack =
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        die("mmap");
    std::memset(stack, kPaint, kStackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kStackSize);
    StackRun run{work, bus};
    pthread_t thread;
    if (pthread_create(&thread, &attr, run_work, &run) != 0)
        die("pthread_create");
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const auto *bytes = static_cast<const unsigned char *>(stack);
    std::size_t untouched = 0;
    while (untouched < kStackSize && bytes[untouched] == kPaint)
        ++untouched;
    munmap(stack, kStackSize);
    return kStackSize - untouched;
}

void read_one(const Zorv_businfo_t *bus)
{
    Zorv_msg_t msg{};
    if (!Zorv_read_msg(bus, &msg))
        die("the deep message was refused");
    Zorv_msg_release(&msg);
}

// A body nested levels deep: [[[...{}...]]].
json_object *nested(int levels)
{
    json_object *inner = json_object_new_object();
    for (int i = 1; i < levels; ++i) {
        json_object *outer = json_object_new_array();
        json_object_array_add(outer, inner);
        inner = outer;
    }
    return inner;
}

int stack_program()
{
    std::size_t baseline = stack_used(nullptr, nullptr);
    std::size_t deepest = 0;
    // The message object and 31 levels of body are the 32 levels that the
    // parser takes (the tokener's part); 29 are the deepest that its plain
    // parser takes itself. Signed and unsigned: the check of a signature
    // runs on the same stack.
    for (bool signed_bus : {false, true}) {
        Zorv_businfo_t bus = join(signed_bus);
        Zorv_devinfo_t dev =
            device(kAsker, signed_bus ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE);
        for (int levels : {29, 31}) {
            if (!Zorv_write_busl(&bus, &dev, "notify", "deep", nested(levels), nullptr))
                die("cannot send");
            std::size_t used = stack_used(read_one, &bus);
            deepest = std::max(deepest, used - baseline);
        }
        close(bus.sfd);
    }
    std::printf("read_stack_bytes %zu\n", deepest);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "device")
        return device_program();
    if (mode == "threads" && argc > 2) {
        char *end = nullptr;
        long n = std::strtol(argv[2], &end, 10);
        if (*end != '\0' || n < 1 || n > 64)
            die("the number of threads is 1 to 64");
        return threads_program(static_cast<int>(n));
    }
    if (mode == "stack")
        return stack_program();
    std::fprintf(stderr, "usage: zorv_footprint device | threads N | stack\n");
    return 2;
}
