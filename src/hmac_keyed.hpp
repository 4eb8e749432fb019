// SPDX-License-Identifier: MIT
// hmac_keyed.hpp - HMAC-SHA256 with the key schedule kept: keying hashes
// two blocks, which for a small message is a good part of the whole HMAC,
// and a node uses the same few keys message after message.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/sha2.h>

namespace zorv {

// The HMAC-SHA256 of len bytes at data under the 32-byte key. The keyed
// contexts of the last few keys are kept per thread (no thread reads
// another's), and a context is keyed again only when the key bytes differ
// from every kept one.
void hmac_sha256_kept(const unsigned char *key, const void *data, std::size_t len,
                      uint8_t digest[SHA256_DIGEST_SIZE]);

} // namespace zorv
