// SPDX-License-Identifier: MIT
// receive.hpp - the checks of one received datagram, reached directly by
// the comparison of their two paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal.hpp"

namespace zorv::detail {

// What the checks make of a datagram: the refusal, what a refused read
// still gives (the header's validity, the cipher code and the time stamp),
// and the message of an accepted one.
struct CheckOutcome {
    int refusal;
    bool header_valid;
    uint32_t cipher_flag;
    int64_t timestamp;
    JsonPtr msg;
};

// Checks the len bytes at buffer (room for one byte more; changed in
// place) as a read does. early_refusal false takes every datagram through
// the parse, with no refusal before it: the reference that the reads'
// early refusal of forged datagrams must agree with.
CheckOutcome check_outcome(const Zorv_businfo_t *bus, char *buffer, std::size_t len,
                           bool early_refusal);

} // namespace zorv::detail
