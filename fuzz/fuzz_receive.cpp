// SPDX-License-Identifier: MIT
// fuzz_receive.cpp - any bytes as one datagram into Zorv_read_bus on a bus
// with a key; every message that comes out goes through the device routines
// and is released. Crashes, leaks and broken promises are the findings.
#include <cstdio>

#include "fuzz_support.hpp"

namespace {

struct Receiver {
    zorv_fuzz::PairBus pair{zorv_fuzz::kFuzzKey};
    Zorv_devinfo_t device{};
    FILE *log = std::fopen("/dev/null", "w");

    Receiver()
    {
        std::snprintf(device.addr, sizeof device.addr, "%s",
                      "00000000-0000-4000-8000-000000000001");
        device.devType = "sensor.temp";
        device.enabledCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
        device.timestampAge = 30;
        // Formats every log line for real, without filling a terminal.
        Zorv_error_log = log;
    }
};

Receiver &receiver()
{
    static Receiver r;
    return r;
}

unsigned long g_accepted = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Receiver &r = receiver();
    zorv_fuzz::Received m;
    if (!zorv_fuzz::read_input(r.pair, data, size, m) || !m.ok)
        return 0;
    ++g_accepted;
    // The results are whatever the input says; what counts is that every
    // routine takes any accepted message without fault.
    (void)Zorv_accept_msg(&r.device, m.jtargets, m.cipher_flag, m.timestamp);
    (void)Zorv_targets_match(m.jtargets, r.device.addr);
    (void)Zorv_read_aliveTimeout(m.jmsg);
    (void)Zorv_isAliveDevType_match(m.jmsg, r.device.devType);
    (void)Zorv_isAliveDevType_match(m.jmsg, "a.b.c");
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    std::printf("receive: %lu inputs accepted as messages\n", g_accepted);
    // The corpus holds the library's own messages: none accepted means the
    // target no longer reaches the routines behind the parser.
    return g_accepted > 0 ? 0 : 1;
}
