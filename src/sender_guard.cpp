// SPDX-License-Identifier: MIT
// sender_guard.cpp - the replay guard that keeps a window of time stamps and
// signatures per sender, so that no sender's traffic can push another's
// messages out, with a table of senders bounded by the caller.
#include "sender_guard.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <sys/random.h>

#include "boundary.hpp"
#include "signature.hpp"
#include "time_arith.hpp"

namespace {

using zorv::detail::kAddrLen;
using zorv::detail::kSignatureHexLen;
using zorv::detail::within_age;

constexpr int64_t kNoFloor = std::numeric_limits<int64_t>::min();
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Senders are made in blocks of this many, so that a slot never moves.
constexpr uint32_t kBlock = 64;
// What the allocator may add to a request (glibc keeps 8 bytes beside it
// and rounds the chunk up to 16, at least 32): counted with every
// allocation, so that the figures the guard gives are an upper bound of
// what it takes.
constexpr uint64_t kAllocSlack = 32;
// Senders looked at from the least recently heard end when one must go.
constexpr int kVictimTries = 8;
// Expired senders released from that end on each check.
constexpr int kSweepPerCheck = 2;

// A message as its sender's window holds it: the time stamp and the first
// half of the signature's bytes. The reader verified the signature, so two
// different messages of one sender with one time stamp differ there as two
// HMAC outputs do; 128 bits leave no room for an accidental match.
constexpr std::size_t kSigBytes = 16;
using SigBytes = std::array<uint8_t, kSigBytes>;
struct Entry {
    int64_t stamp;
    SigBytes sig;
};

struct Sender {
    std::array<char, kAddrLen> source{};
    uint32_t prev = kNone;     // toward the most recently heard
    uint32_t next = kNone;     // toward the least recently heard; the free list
    int64_t newest = kNoFloor; // newest time stamp let through
    int64_t floor = kNoFloor;  // once its window was full: at or before it refused
    uint32_t count = 0;
    uint32_t capacity = 0;
    std::unique_ptr<Entry[]> entries;
};

uint64_t mix(uint64_t x) noexcept
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// A hash of a source under the guard's own random seed, so that which
// sources share a slot of the index or a forgotten floor is not known
// outside the process.
uint64_t hash_source(const char *source, uint64_t seed) noexcept
{
    uint64_t h = seed;
    std::size_t i = 0;
    for (; i + 8 <= kAddrLen; i += 8) {
        uint64_t word;
        std::memcpy(&word, source + i, 8);
        h = mix(h ^ word) + i;
    }
    uint32_t rest = 0;
    std::memcpy(&rest, source + i, kAddrLen - i);
    return mix(h ^ rest);
}

unsigned hex_value(char c) noexcept
{
    auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9')
        return u - '0';
    return (static_cast<unsigned>(u | 0x20) - 'a' + 10) & 0xfU;
}

// The reader takes the digits in either case, so a copy in upper case is
// the same message.
SigBytes signature_bytes(const char *hex) noexcept
{
    SigBytes out{};
    for (std::size_t i = 0; i < kSigBytes; ++i)
        out[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return out;
}

uint32_t power_of_two_at_least(uint64_t n) noexcept
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return static_cast<uint32_t>(p);
}

bool is_guarded(const zorv::detail::GuardFacts &f) noexcept
{
    return f.verified && f.cipher_flag == Zorv_CIPHER_HMAC_SHA256 && f.source != nullptr &&
           f.signature != nullptr && std::strlen(f.signature) == kSignatureHexLen;
}

bool at_or_below(int64_t floor, int64_t stamp) noexcept
{
    return floor != kNoFloor && stamp <= floor;
}

// Raises a floor to stamp, which the value that means "no floor" never
// stands for: a message stamped at the very start of time still leaves a
// floor when it goes.
void raise_floor(int64_t &floor, int64_t stamp) noexcept
{
    floor = std::max({floor, stamp, kNoFloor + 1});
}

} // namespace

struct Zorv_guard {
    Zorv_guard(uint32_t senders, uint32_t per) : max_senders(senders), per_sender(per)
    {
        index.assign(power_of_two_at_least(uint64_t{2} * senders), 0);
        forgotten.assign(power_of_two_at_least(senders), kNoFloor);
        blocks.reserve((senders + kBlock - 1) / kBlock);
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
            seed =
                mix(static_cast<uint64_t>(std::time(nullptr)) ^ reinterpret_cast<uintptr_t>(this));
    }

    bool admits(const zorv::detail::GuardFacts &facts, int64_t age, int64_t now) noexcept;
    Zorv_guard_stats_t stats() const noexcept;

    static uint64_t bytes_limit(uint32_t senders, uint32_t per) noexcept
    {
        uint64_t blocks = (uint64_t{senders} + kBlock - 1) / kBlock;
        return fixed_bytes(senders) + blocks * (kBlock * sizeof(Sender) + kAllocSlack) +
               uint64_t{senders} * (uint64_t{per} * sizeof(Entry) + kAllocSlack);
    }

private:
    // What the guard holds from the start: itself, the index, the
    // forgotten floors and the list of blocks.
    static uint64_t fixed_bytes(uint32_t senders) noexcept
    {
        uint64_t blocks = (uint64_t{senders} + kBlock - 1) / kBlock;
        return sizeof(Zorv_guard) + kAllocSlack +
               uint64_t{power_of_two_at_least(uint64_t{2} * senders)} * sizeof(uint32_t) +
               kAllocSlack + uint64_t{power_of_two_at_least(senders)} * sizeof(int64_t) +
               kAllocSlack + blocks * sizeof(std::vector<Sender>) + kAllocSlack;
    }

    Sender &at(uint32_t slot) noexcept { return blocks[slot / kBlock][slot % kBlock]; }
    const Sender &at(uint32_t slot) const noexcept { return blocks[slot / kBlock][slot % kBlock]; }
    uint64_t hash(const char *source) const noexcept { return hash_source(source, seed); }
    std::size_t home(uint64_t h) const noexcept { return h & (index.size() - 1); }
    int64_t &forgotten_floor(uint64_t h) noexcept
    {
        return forgotten[(h >> 32) & (forgotten.size() - 1)];
    }

    uint32_t find(const char *source, uint64_t h) const noexcept;
    void index_add(uint32_t slot, uint64_t h) noexcept;
    void index_remove(uint32_t slot) noexcept;
    void unlink(uint32_t slot) noexcept;
    void push_front(uint32_t slot) noexcept;
    uint32_t new_slot() noexcept;
    void release(uint32_t slot) noexcept;
    void sweep(int64_t age, int64_t now) noexcept;
    uint32_t forget_one(int64_t age, int64_t now) noexcept;
    uint32_t admit_sender(const char *source, uint64_t h, int64_t age, int64_t now) noexcept;

    static bool window_holds(Sender &s, int64_t stamp, const SigBytes &sig, int64_t age,
                             int64_t now) noexcept;
    bool make_room(Sender &s) noexcept;
    bool expired(const Sender &s, int64_t age, int64_t now) const noexcept
    {
        return age != 0 && !within_age(s.newest, age, now);
    }

    uint32_t max_senders;
    uint32_t per_sender;
    uint64_t seed = 0;
    std::vector<uint32_t> index;    // slot + 1 of each sender, 0 for none; linear probing
    std::vector<int64_t> forgotten; // newest stamp of the senders forgotten, by hash
    std::vector<std::vector<Sender>> blocks;
    uint32_t slots = 0;          // slots made so far
    uint32_t free_slots = kNone; // released slots, through Sender::next
    uint32_t live = 0;
    uint32_t head = kNone; // the most recently heard
    uint32_t tail = kNone; // the least recently heard
    uint64_t entry_bytes = 0;
    Zorv_guard_stats_t counts{};
};

uint32_t Zorv_guard::find(const char *source, uint64_t h) const noexcept
{
    const std::size_t mask = index.size() - 1;
    for (std::size_t pos = home(h); index[pos] != 0; pos = (pos + 1) & mask)
        if (std::memcmp(at(index[pos] - 1).source.data(), source, kAddrLen) == 0)
            return index[pos] - 1;
    return kNone;
}

void Zorv_guard::index_add(uint32_t slot, uint64_t h) noexcept
{
    const std::size_t mask = index.size() - 1;
    std::size_t pos = home(h);
    while (index[pos] != 0)
        pos = (pos + 1) & mask;
    index[pos] = slot + 1;
}

// Linear probing's deletion: the entries after the hole that would no
// longer be found from their home move back into it.
void Zorv_guard::index_remove(uint32_t slot) noexcept
{
    const std::size_t mask = index.size() - 1;
    std::size_t hole = home(hash(at(slot).source.data()));
    while (index[hole] != slot + 1)
        hole = (hole + 1) & mask;
    for (std::size_t pos = (hole + 1) & mask; index[pos] != 0; pos = (pos + 1) & mask) {
        std::size_t want = home(hash(at(index[pos] - 1).source.data()));
        // Whether want lies cyclically in (hole, pos]: then it stays.
        bool stays = hole < pos ? (want > hole && want <= pos) : (want > hole || want <= pos);
        if (!stays) {
            index[hole] = index[pos];
            hole = pos;
        }
    }
    index[hole] = 0;
}

void Zorv_guard::unlink(uint32_t slot) noexcept
{
    Sender &s = at(slot);
    (s.prev == kNone ? head : at(s.prev).next) = s.next;
    (s.next == kNone ? tail : at(s.next).prev) = s.prev;
    s.prev = s.next = kNone;
}

void Zorv_guard::push_front(uint32_t slot) noexcept
{
    Sender &s = at(slot);
    s.prev = kNone;
    s.next = head;
    (head == kNone ? tail : at(head).prev) = slot;
    head = slot;
}

// A slot for a new sender: a released one, else a new one while the
// table has room; kNone when it has none (or memory ran out).
uint32_t Zorv_guard::new_slot() noexcept
{
    if (free_slots != kNone) {
        uint32_t slot = free_slots;
        free_slots = at(slot).next;
        at(slot).next = kNone;
        return slot;
    }
    if (slots == max_senders)
        return kNone;
    if (slots % kBlock == 0) {
        try {
            blocks.emplace_back(kBlock);
        } catch (const std::bad_alloc &) {
            return kNone;
        }
    }
    return slots++;
}

void Zorv_guard::release(uint32_t slot) noexcept
{
    index_remove(slot);
    unlink(slot);
    Sender &s = at(slot);
    if (s.capacity != 0)
        entry_bytes -= s.capacity * sizeof(Entry) + kAllocSlack;
    s = Sender{};
    s.next = free_slots;
    free_slots = slot;
    --live;
}

// Senders whose newest message has left the window hold nothing that the
// age check does not refuse already: they go without a trace.
void Zorv_guard::sweep(int64_t age, int64_t now) noexcept
{
    for (int i = 0; i < kSweepPerCheck && tail != kNone && expired(at(tail), age, now); ++i)
        release(tail);
}

// Makes room in a full table by forgetting the least recently heard sender
// whose newest stamp is not after now, and returns its slot; kNone when
// none of the senders looked at can go. A sender forgotten inside its
// window leaves its newest stamp as the floor of the senders that share
// its hash: none of its messages can come back as a new sender's.
// A sender stamped ahead of the clock stays, or its stamp would refuse
// every newcomer of its hash until the clock reaches it.
uint32_t Zorv_guard::forget_one(int64_t age, int64_t now) noexcept
{
    uint32_t slot = tail;
    for (int i = 0; i < kVictimTries && slot != kNone; ++i, slot = at(slot).prev) {
        Sender &s = at(slot);
        if (s.newest > now)
            continue;
        if (!expired(s, age, now)) {
            int64_t &floor = forgotten_floor(hash(s.source.data()));
            raise_floor(floor, s.newest);
            ++counts.senders_forgotten;
        }
        release(slot);
        return new_slot();
    }
    return kNone;
}

// One pass over a sender's window: drops the entries (and the floor) that
// left the age window, and tells whether it holds the message.
bool Zorv_guard::window_holds(Sender &s, int64_t stamp, const SigBytes &sig, int64_t age,
                              int64_t now) noexcept
{
    bool held = false;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        const Entry &e = s.entries[i];
        if (age != 0 && !within_age(e.stamp, age, now))
            continue;
        held = held || (e.stamp == stamp && e.sig == sig);
        s.entries[kept++] = e;
    }
    s.count = kept;
    if (s.floor != kNoFloor && age != 0 && !within_age(s.floor, age, now))
        s.floor = kNoFloor;
    return held;
}

// Room for one more entry in a sender's window: it grows up to per_sender
// entries; a full one drops its oldest entry, whose stamp becomes the
// sender's floor. False when memory ran out with nothing to drop.
bool Zorv_guard::make_room(Sender &s) noexcept
{
    if (s.count < s.capacity)
        return true;
    if (s.capacity < per_sender) {
        uint32_t grown = std::min(per_sender, std::max<uint32_t>(2, s.capacity * 2));
        std::unique_ptr<Entry[]> bigger(new (std::nothrow) Entry[grown]);
        if (bigger) {
            std::copy_n(s.entries.get(), s.count, bigger.get());
            if (s.capacity != 0)
                entry_bytes -= s.capacity * sizeof(Entry) + kAllocSlack;
            entry_bytes += grown * sizeof(Entry) + kAllocSlack;
            s.entries = std::move(bigger);
            s.capacity = grown;
            return true;
        }
        if (s.count == 0)
            return false;
    }
    uint32_t oldest = 0;
    for (uint32_t i = 1; i < s.count; ++i)
        if (s.entries[i].stamp < s.entries[oldest].stamp)
            oldest = i;
    raise_floor(s.floor, s.entries[oldest].stamp);
    s.entries[oldest] = s.entries[--s.count];
    return true;
}

// The slot of a sender not held yet, ready for its first entry, or kNone
// when the table is full of senders that cannot go (counted).
uint32_t Zorv_guard::admit_sender(const char *source, uint64_t h, int64_t age, int64_t now) noexcept
{
    uint32_t slot = new_slot();
    if (slot == kNone)
        slot = forget_one(age, now);
    if (slot == kNone) {
        ++counts.refused_table_full;
        return kNone;
    }
    Sender &s = at(slot);
    std::memcpy(s.source.data(), source, kAddrLen);
    // It may be a forgotten sender come back: what it sent before stays
    // refused through the floor of its hash, now its own.
    s.floor = forgotten_floor(h);
    index_add(slot, h);
    push_front(slot);
    ++live;
    return slot;
}

bool Zorv_guard::admits(const zorv::detail::GuardFacts &facts, int64_t age, int64_t now) noexcept
{
    if (!is_guarded(facts))
        return true;
    // Too old to be accepted at all (the age check refuses it), so there
    // is nothing to remember.
    if (!within_age(facts.timestamp, age, now))
        return true;
    sweep(age, now);
    const SigBytes sig = signature_bytes(facts.signature);
    const uint64_t h = hash(facts.source);
    uint32_t slot = find(facts.source, h);
    if (slot == kNone) {
        // Whatever a forgotten sender sent up to its newest stamp may come
        // back under its source: refused, as a new sender of that hash.
        int64_t &floor = forgotten_floor(h);
        if (floor != kNoFloor && !within_age(floor, age, now))
            floor = kNoFloor;
        if (at_or_below(floor, facts.timestamp)) {
            ++counts.refused_forgotten;
            return false;
        }
        slot = admit_sender(facts.source, h, age, now);
        if (slot == kNone)
            return false;
        // The sender forgotten to make room may have shared its floor.
        if (at_or_below(at(slot).floor, facts.timestamp)) {
            release(slot);
            ++counts.refused_forgotten;
            return false;
        }
    }
    Sender &s = at(slot);
    if (window_holds(s, facts.timestamp, sig, age, now)) {
        ++counts.refused_replay;
        return false;
    }
    if (at_or_below(s.floor, facts.timestamp) || !make_room(s) ||
        at_or_below(s.floor, facts.timestamp)) {
        ++counts.refused_below_floor;
        return false;
    }
    s.entries[s.count++] = Entry{facts.timestamp, sig};
    s.newest = std::max(s.newest, facts.timestamp);
    if (head != slot) {
        unlink(slot);
        push_front(slot);
    }
    ++counts.accepted;
    return true;
}

Zorv_guard_stats_t Zorv_guard::stats() const noexcept
{
    Zorv_guard_stats_t out = counts;
    out.senders = live;
    out.senders_max = max_senders;
    out.per_sender = per_sender;
    out.bytes = fixed_bytes(max_senders) + blocks.size() * (kBlock * sizeof(Sender) + kAllocSlack) +
                entry_bytes;
    out.bytes_limit = bytes_limit(max_senders, per_sender);
    return out;
}

namespace zorv::detail {

bool guard_admits(Zorv_guard_t *guard, const GuardFacts &facts, int64_t age, int64_t now)
{
    return guard->admits(facts, age, now);
}

} // namespace zorv::detail

namespace {

// The facts of a message read as a record.
zorv::detail::GuardFacts facts_of(const Zorv_msg_t &m) noexcept
{
    return {m.refusal == Zorv_REFUSED_NOTHING && m.jmsg != nullptr, m.cipher_flag, m.source,
            static_cast<int64_t>(m.timestamp), m.signature};
}

// The facts of a message read as a view, its stamp as a record of the same
// message holds it: a message checked in both forms is one message.
zorv::detail::GuardFacts facts_of(const Zorv_view_t &v) noexcept
{
    return {v.refusal == Zorv_REFUSED_NOTHING, v.cipher_flag, v.source,
            static_cast<int64_t>(zorv::detail::clamp_to_time(v.timestamp)), v.signature};
}

// The check of any record that the readers fill: a refusal marks it as a
// replay. A guard or device that is missing lets nothing through.
template <class Record>
bool check_record(Zorv_guard_t *guard, const Zorv_devinfo_t *device, Record *rec) noexcept
{
    if (rec == nullptr)
        return false;
    bool admitted =
        guard != nullptr && device != nullptr &&
        guard->admits(facts_of(*rec), device->timestampAge, zorv::detail::now_seconds());
    if (!admitted)
        rec->refusal = Zorv_REFUSED_REPLAY;
    return admitted;
}

bool options_valid(const Zorv_guard_options_t &o) noexcept
{
    for (uint32_t r : o.reserved_u32)
        if (r != 0)
            return false;
    for (void *r : o.reserved)
        if (r != nullptr)
            return false;
    return o.max_senders <= Zorv_GUARD_SENDERS_MAX && o.per_sender <= Zorv_GUARD_PER_SENDER_MAX;
}

Zorv_guard_t *failed(int code, int err) noexcept
{
    zorv::detail::log_coded(Zorv_LOG_ERR, code, "Replay guard: %s\n", Zorv_strerror(code));
    errno = err;
    return nullptr;
}

} // namespace

Zorv_guard_t *Zorv_guard_new(const Zorv_guard_options_t *options)
try {
    Zorv_guard_options_t o{};
    if (options != nullptr)
        o = *options;
    if (!options_valid(o))
        return failed(Zorv_ERR_INVALID, EINVAL);
    const uint32_t senders = o.max_senders != 0 ? o.max_senders : Zorv_GUARD_SENDERS;
    const uint32_t per = o.per_sender != 0 ? o.per_sender : Zorv_GUARD_PER_SENDER;
    try {
        return new Zorv_guard(senders, per);
    } catch (const std::bad_alloc &) {
        return failed(Zorv_ERR_NO_MEMORY, ENOMEM);
    }
}
ZORV_BOUNDARY(nullptr)

void Zorv_guard_free(Zorv_guard_t *guard)
try {
    delete guard;
}
ZORV_BOUNDARY()

bool Zorv_guard_check(Zorv_guard_t *guard, const Zorv_devinfo_t *device, Zorv_msg_t *msg)
try {
    return check_record(guard, device, msg);
}
ZORV_BOUNDARY(false)

bool Zorv_guard_check_view(Zorv_guard_t *guard, const Zorv_devinfo_t *device, Zorv_view_t *view)
try {
    return check_record(guard, device, view);
}
ZORV_BOUNDARY(false)

void Zorv_guard_get_stats(const Zorv_guard_t *guard, Zorv_guard_stats_t *stats)
try {
    if (stats == nullptr)
        return;
    *stats = guard != nullptr ? guard->stats() : Zorv_guard_stats_t{};
}
ZORV_BOUNDARY()
