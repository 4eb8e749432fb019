// SPDX-License-Identifier: MIT
// hex_compare.cpp - constant-time decode and compare of hexadecimal digits.
#include "hex_compare.hpp"

#include <array>

namespace zorv::detail {

namespace {

// Bit 4 marks a byte that is not a hexadecimal digit.
constexpr uint8_t kNotHex = 0x10;

constexpr std::array<uint8_t, 256> make_hex_table()
{
    std::array<uint8_t, 256> t{};
    for (auto &v : t)
        v = kNotHex;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = static_cast<uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = static_cast<uint8_t>(c - 'A' + 10);
    return t;
}

constexpr std::array<uint8_t, 256> kHexValue = make_hex_table();

} // namespace

bool hex_equals(const char *hex, const uint8_t *expected, std::size_t n) noexcept
{
    // The table is indexed by the claimed digits only; the expected bytes
    // meet nothing but xor and or, and every byte is visited.
    unsigned diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned hi = kHexValue[static_cast<unsigned char>(hex[2 * i])];
        unsigned lo = kHexValue[static_cast<unsigned char>(hex[2 * i + 1])];
        diff |= ((hi | lo) & kNotHex) << 4;
        diff |= (((hi & 0xF) << 4) | (lo & 0xF)) ^ expected[i];
    }
    return diff == 0;
}

} // namespace zorv::detail
