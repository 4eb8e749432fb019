// SPDX-License-Identifier: MIT
// replay.cpp - the guard that refuses a signed message seen before.
#include <cctype>
#include <cstring>
#include <limits>

#include <nettle/sha2.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "signature.hpp"
#include "time_arith.hpp"

namespace {

constexpr int64_t kNoFloor = std::numeric_limits<int64_t>::min();

static_assert(sizeof(Zorv_replay_t::entries[0].digest) == SHA256_DIGEST_SIZE);

// What makes a message the same message: its source, its time stamp and
// its signature. The receiver takes the signature's digits in either case,
// so they are taken in lower case here: a copy in upper case is the same.
// What the guard reads of a message, record or view alike.
struct Guarded {
    const char *source;    // an address
    const char *signature; // 64 digits
    int64_t timestamp;     // as the record holds it (clamped to time_t)
};

void message_digest(const Guarded *msg, unsigned char out[SHA256_DIGEST_SIZE])
{
    unsigned char stamp[8];
    uint64_t ts = static_cast<uint64_t>(msg->timestamp);
    for (int i = 7; i >= 0; --i, ts >>= 8)
        stamp[i] = static_cast<unsigned char>(ts & 0xff);
    unsigned char signature[zorv::detail::kSignatureHexLen];
    for (std::size_t i = 0; i < zorv::detail::kSignatureHexLen; ++i)
        signature[i] =
            static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(msg->signature[i])));

    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, zorv::detail::kAddrLen, reinterpret_cast<const uint8_t *>(msg->source));
    sha256_update(&ctx, sizeof stamp, stamp);
    sha256_update(&ctx, sizeof signature, signature);
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
}

// Only what the reader verified as signed is guarded.
template <typename Record>
bool is_guarded(const Record *msg, bool held)
{
    return msg->refusal == Zorv_REFUSED_NOTHING && held &&
           msg->cipher_flag == Zorv_CIPHER_HMAC_SHA256 && msg->source != nullptr &&
           msg->signature != nullptr &&
           std::strlen(msg->signature) == zorv::detail::kSignatureHexLen;
}

// Whether a message stamped at timestamp is still inside the window.
bool in_window(int64_t timestamp, int64_t age, int64_t now)
{
    return age == 0 || zorv::detail::saturating_add(timestamp, age) >= now;
}

// Forgets the entries, and the floor, that have left the window.
void forget_aged(Zorv_replay_t *guard, int64_t age, int64_t now)
{
    if (age == 0)
        return;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < guard->count; ++i)
        if (in_window(guard->entries[i].timestamp, age, now))
            guard->entries[kept++] = guard->entries[i];
    guard->count = kept;
    if (guard->floor != kNoFloor && !in_window(guard->floor, age, now))
        guard->floor = kNoFloor;
}

bool holds(const Zorv_replay_t *guard, const unsigned char digest[SHA256_DIGEST_SIZE])
{
    for (uint32_t i = 0; i < guard->count; ++i)
        if (std::memcmp(guard->entries[i].digest, digest, SHA256_DIGEST_SIZE) == 0)
            return true;
    return false;
}

bool below_floor(const Zorv_replay_t *guard, int64_t timestamp)
{
    return guard->floor != kNoFloor && timestamp <= guard->floor;
}

// The index of the entry stamped furthest after now, or -1 when none is
// stamped after now.
int furthest_ahead(const Zorv_replay_t *guard, int64_t now)
{
    int found = -1;
    for (uint32_t i = 0; i < guard->count; ++i)
        if (guard->entries[i].timestamp > now &&
            (found < 0 || guard->entries[i].timestamp > guard->entries[found].timestamp))
            found = static_cast<int>(i);
    return found;
}

void remove_entry(Zorv_replay_t *guard, uint32_t i)
{
    guard->entries[i] = guard->entries[--guard->count];
}

// Makes room in a full guard. An entry stamped after now goes first, the
// one furthest ahead, and leaves the floor as it is: a sender whose clock
// runs ahead (by mistake or on purpose) must not raise the floor past the
// stamps of everyone else's fresh messages, which would refuse them for as
// long as its clock is ahead. Failing that the oldest entry goes, and its
// time stamp, never after now, becomes the floor (never the value that
// means "no floor").
void make_room(Zorv_replay_t *guard, int64_t now)
{
    if (int ahead = furthest_ahead(guard, now); ahead >= 0) {
        remove_entry(guard, static_cast<uint32_t>(ahead));
        return;
    }
    uint32_t oldest = 0;
    for (uint32_t i = 1; i < guard->count; ++i)
        if (guard->entries[i].timestamp < guard->entries[oldest].timestamp)
            oldest = i;
    int64_t dropped = guard->entries[oldest].timestamp;
    remove_entry(guard, oldest);
    if (dropped == kNoFloor)
        dropped = kNoFloor + 1;
    if (guard->floor == kNoFloor || dropped > guard->floor)
        guard->floor = dropped;
}

// The check of one guarded message: false for a replay.
bool check(Zorv_replay_t *guard, const Zorv_devinfo_t *device, const Guarded *msg)
{
    const int64_t age = device->timestampAge;
    const int64_t now = zorv::detail::now_seconds();
    const int64_t timestamp = msg->timestamp;
    forget_aged(guard, age, now);

    unsigned char digest[SHA256_DIGEST_SIZE];
    message_digest(msg, digest);
    if (holds(guard, digest) || below_floor(guard, timestamp))
        return false;
    // Too old to be accepted at all (Zorv_accept_msg refuses it), so there
    // is nothing to remember.
    if (!in_window(timestamp, age, now))
        return true;
    if (guard->count == Zorv_REPLAY_CAPACITY) {
        make_room(guard, now);
        if (below_floor(guard, timestamp))
            return false;
    }
    auto &entry = guard->entries[guard->count++];
    entry.timestamp = timestamp;
    std::memcpy(entry.digest, digest, SHA256_DIGEST_SIZE);
    return true;
}

} // namespace

void Zorv_replay_init(Zorv_replay_t *guard)
try {
    std::memset(guard, 0, sizeof *guard);
    guard->floor = kNoFloor;
}
ZORV_BOUNDARY()

bool Zorv_replay_check(Zorv_replay_t *guard, const Zorv_devinfo_t *device, Zorv_msg_t *msg)
try {
    if (!is_guarded(msg, msg->jmsg != nullptr))
        return true;
    Guarded g{msg->source, msg->signature, static_cast<int64_t>(msg->timestamp)};
    if (check(guard, device, &g))
        return true;
    msg->refusal = Zorv_REFUSED_REPLAY;
    return false;
}
ZORV_BOUNDARY(false)

bool Zorv_replay_check_view(Zorv_replay_t *guard, const Zorv_devinfo_t *device, Zorv_view_t *view)
try {
    if (!is_guarded(view, true))
        return true;
    // The stamp as a record of the same message holds it.
    Guarded g{view->source, view->signature,
              static_cast<int64_t>(zorv::detail::clamp_to_time(view->timestamp))};
    if (check(guard, device, &g))
        return true;
    view->refusal = Zorv_REFUSED_REPLAY;
    return false;
}
ZORV_BOUNDARY(false)
