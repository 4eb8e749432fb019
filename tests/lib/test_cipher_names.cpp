// SPDX-License-Identifier: MIT
// The cipher codes and their wire names, both ways.
#include <gtest/gtest.h>

#include "zorv.h"

namespace {

struct Case {
    uint32_t code;
    const char *name; // nullptr: the code has no name
};

TEST(CipherNames, CodesAndNamesBothWays)
{
    const Case cases[] = {
        {Zorv_CIPHER_NONE, "none"},
        {Zorv_CIPHER_HMAC_SHA256, "hmac-sha256"},
        {0, nullptr},
        {Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256, nullptr}, // a set, not one cipher
        {4, nullptr},
        {UINT32_MAX, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        if (c.name == nullptr) {
            EXPECT_EQ(Zorv_cipher_name(c.code), nullptr);
        } else {
            EXPECT_STREQ(Zorv_cipher_name(c.code), c.name);
            EXPECT_EQ(Zorv_cipher_code(c.name), c.code);
        }
    }
}

TEST(CipherNames, UnknownNamesHaveNoCode)
{
    const char *names[] = {"", "None", "hmac-sha256 ", "hmac-sha512", "hmac"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Zorv_cipher_code(name), 0u);
    }
    EXPECT_EQ(Zorv_cipher_code(nullptr), 0u);
}

} // namespace
