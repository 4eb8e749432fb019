// SPDX-License-Identifier: MIT
// sender_guard.hpp - the replay guard that keeps a window per sender, decided
// on the plain facts of a message, whatever record they were read into.
#pragma once

#include <cstdint>

#include "internal.hpp"

namespace zorv::detail {

// What the guard looks at in a received message.
struct GuardFacts {
    bool verified;         // the reader accepted the datagram
    uint32_t cipher_flag;  // Zorv_CIPHER_* of the header
    const char *source;    // kAddrLen bytes and a terminator, or nullptr
    int64_t timestamp;     // the header's time stamp
    const char *signature; // the signature's hexadecimal digits, or nullptr
};

// Whether the guard lets the message through at now (seconds since the
// epoch), for a device whose age window is age seconds (0: no limit).
// Remembers what it lets through and counts what it refuses.
bool guard_admits(Zorv_guard_t *guard, const GuardFacts &facts, int64_t age, int64_t now);

} // namespace zorv::detail
