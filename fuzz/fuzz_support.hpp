// SPDX-License-Identifier: MIT
// fuzz_support.hpp - what the fuzz targets share: a bus whose socket is one
// end of a datagram socket pair (so that bytes reach Zorv_read_bus exactly as
// a datagram from the network would, with no network at all), and the seed
// messages that the library itself writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signature.hpp"
#include "internal.hpp"
#include "read_outputs.hpp"

namespace zorv_fuzz {

// The library's internal operations, which these checks reach directly.
using namespace zorv::detail;

// The key that the fuzzing buses hold. Inputs are datagrams only, so no
// input can carry or change it.
extern const unsigned char kFuzzKey[kKeyLen];

// Largest input delivered: a little more than the receive buffer, so that
// the kernel's truncation of an oversized datagram is reached too.
inline constexpr std::size_t kMaxInput = kMaxDatagram + 64;

// A bus whose sfd is one end of an AF_UNIX datagram pair; the other end
// feeds it. The bus end is non-blocking: a read never waits.
class PairBus {
public:
    explicit PairBus(const unsigned char *key);
    ~PairBus();
    PairBus(const PairBus &) = delete;
    PairBus &operator=(const PairBus &) = delete;

    // Queues bytes as one datagram for the next read; false when the kernel
    // refuses it.
    bool deliver(const void *data, std::size_t size) const;
    // Takes the next datagram that the library wrote through the bus end.
    std::string take_sent() const;

    Zorv_businfo_t bus{};

private:
    int peer_ = -1;
    Zorv_security_t security_{};
};

// All outputs of one Zorv_read_bus call, as the tests hold them.
using zorv_test::Received;

// Reads one datagram and checks what the library promises about a true or a
// false result; a broken promise abort()s.
void read_checked(const PairBus &pair, Received &out);

// One fuzz input as one datagram through pair, read with read_checked;
// false, with nothing read, when the input is too large to be a datagram.
bool read_input(const PairBus &pair, const uint8_t *data, std::size_t size, Received &out);

// One seed message as the library's senders build it.
struct SeedSpec {
    bool targets_first; // Zorv_write_busl's header order, else Zorv_write_busv's
    uint32_t cipher;    // Zorv_CIPHER_NONE or Zorv_CIPHER_HMAC_SHA256
    const char *msgType;
    const char *action;
    const char *body; // JSON text, or nullptr for no body
    std::vector<const char *> targets;
};

inline constexpr const char *kSeedSource = "00000000-0000-4000-8000-00000000f022";
inline constexpr const char *kSeedDevType = "sensor.temp";
// Fixed, so that the signed seeds are the same texts in every run.
inline constexpr int64_t kSeedTimestamp = 1767225600;

// The text that the sender would put on the wire for spec at timestamp,
// signed with key when spec.cipher asks for it.
std::string build_seed(const SeedSpec &spec, int64_t timestamp, const unsigned char *key);

// The seed specs: both senders, both ciphers, the library's own bodies.
const std::vector<SeedSpec> &seed_specs();

// Builds one seed through the real sender (through pair's bus end) and
// checks that build_seed gives the same bytes for its time stamp; abort()s
// otherwise, since the seeds would not be what the library writes.
void check_seeds_match_sender(const PairBus &pair);

} // namespace zorv_fuzz
