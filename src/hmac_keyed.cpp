// SPDX-License-Identifier: MIT
// hmac_keyed.cpp - the per-thread keyed HMAC contexts.
#include "hmac_keyed.hpp"

#include <cstring>

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include "internal.hpp"

namespace zorv {

namespace {

// Enough for a node that signs with one key and checks against a few
// during a key change.
constexpr std::size_t kKeptKeys = 4;

struct KeptKeys {
    struct Slot {
        unsigned char key[kKeyLen];
        hmac_sha256_ctx ctx;
        bool used = false;
    };
    Slot slots[kKeptKeys]{};
    std::size_t next = 0; // the slot that the next new key takes

    KeptKeys() = default;
    KeptKeys(const KeptKeys &) = delete;
    KeptKeys &operator=(const KeptKeys &) = delete;
    // Keys and their schedules do not outlive the thread in its memory.
    ~KeptKeys() { explicit_bzero(slots, sizeof slots); }

    hmac_sha256_ctx &keyed(const unsigned char *key)
    {
        for (Slot &s : slots)
            if (s.used && memeql_sec(s.key, key, kKeyLen) != 0)
                return s.ctx;
        Slot &s = slots[next];
        next = (next + 1) % kKeptKeys;
        std::memcpy(s.key, key, kKeyLen);
        hmac_sha256_set_key(&s.ctx, kKeyLen, key);
        s.used = true;
        return s.ctx;
    }
};

thread_local KeptKeys t_keys;

} // namespace

void hmac_sha256_kept(const unsigned char *key, const void *data, std::size_t len,
                      uint8_t digest[SHA256_DIGEST_SIZE])
{
    hmac_sha256_ctx &ctx = t_keys.keyed(key);
    hmac_sha256_update(&ctx, len, static_cast<const uint8_t *>(data));
    // Leaves the context keyed again for the next message.
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

} // namespace zorv
