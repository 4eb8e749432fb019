// SPDX-License-Identifier: MIT
// receive.hpp - the checks of one received datagram, reached directly by
// the comparison of their two paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal.hpp"
#include "json_parse.hpp"

namespace zorv::detail {

// The header fields and the outcome of the structural checks.
struct Header {
    const char *version = nullptr;
    const char *source = nullptr;
    json_object *targets = nullptr;
    const char *devType = nullptr;
    const char *msgType = nullptr;
    const char *action = nullptr;
    const char *cipher = nullptr;
    const char *signature = nullptr;
    int64_t timestamp = 0;
    // Whole lengths: a JSON string may hold NUL bytes.
    std::size_t version_len = 0;
    std::size_t source_len = 0;
    std::size_t devType_len = 0;
    std::size_t msgType_len = 0;
    std::size_t action_len = 0;
    std::size_t cipher_len = 0;
    std::size_t signature_len = 0;
    bool valid = true;
};

// One datagram taken through every check: the one path of both readers.
struct Reading {
    JsonPtr msg; // the parsed message; the header's fields point into it
    Header h;
    uint32_t cipher_flag = 0; // written once the structure passed
    int refusal = Zorv_REFUSED_NOTHING;
    int sys_errno = 0;
    std::size_t length = 0;
};

// Every check of the len bytes of a datagram at buffer (room for one byte
// more; changed in place), as both readers of records make them.
Reading check_reading(const Zorv_businfo_t *bus, char *buffer, std::size_t len);

// The structural checks on the header that a scan found, logging what the
// checks of a tree log; and the silent checks of the values that follow
// (the refusal, and the cipher code of a header that passes them).
Header check_scanned_header(const HeaderScan &scan);
int check_header_values(const Header &h, uint32_t *cipher_flag);

// The source that a header claims, verified or not, into claimed (room for
// an address and its terminator): "" when it cannot be an address.
void claimed_source(const Header &h, char *claimed);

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
