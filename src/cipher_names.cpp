// SPDX-License-Identifier: MIT
// cipher_names.cpp - the one table of cipher codes and their wire names.
#include <cstring>

#include "boundary.hpp"
#include "internal.hpp"

namespace {

struct CipherName {
    uint32_t code;
    const char *name;
};

constexpr CipherName kCipherNames[] = {
    {Zorv_CIPHER_NONE, zorv::detail::kCipherNone},
    {Zorv_CIPHER_HMAC_SHA256, zorv::detail::kCipherHmacSha256},
};

} // namespace

const char *Zorv_cipher_name(uint32_t cipher)
try {
    // A linear scan in table order; a code without a row falls through to the nullptr below, so
    // callers must test the result before printing it.
    for (const CipherName &c : kCipherNames)
        if (c.code == cipher)
            return c.name;
    return nullptr;
}
ZORV_BOUNDARY(nullptr)

uint32_t Zorv_cipher_code(const char *name)
try {
    if (name == nullptr)
        return 0;
    // The match is exact and case-sensitive: "HMAC-SHA256" misses "hmac-sha256" and gives 0, the
    // same result as a null name.
    for (const CipherName &c : kCipherNames)
        if (std::strcmp(c.name, name) == 0)
            return c.code;
    return 0;
}
ZORV_BOUNDARY(0)
