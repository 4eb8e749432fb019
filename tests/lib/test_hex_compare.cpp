// SPDX-License-Identifier: MIT
// The signature's digits against the digest: exactly the texts that encode
// it pass, in either case; and the compare is constant time, which
// valgrind checks here: the digest is marked undefined (secret) before the
// compare, and memcheck reports any branch or memory index that depends on
// it. Under the deep checks' valgrind run such a report fails the test.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex_compare.hpp"
#include "internal.hpp"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ZORV_HAVE_MEMCHECK 1
#endif

namespace {

constexpr std::size_t kDigestLen = 32;

std::vector<uint8_t> digest_bytes()
{
    std::vector<uint8_t> d(kDigestLen);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 37 + 0x5a);
    return d;
}

std::string to_hex(const std::vector<uint8_t> &bytes, bool upper = false)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

struct HexCase {
    const char *name;
    std::string hex;
    bool equal;
};

std::vector<HexCase> hex_cases()
{
    std::vector<uint8_t> d = digest_bytes();
    std::string lower = to_hex(d);
    std::vector<HexCase> c = {
        {"LowerCase", lower, true},
        {"UpperCase", to_hex(d, true), true},
        {"MixedCase", to_hex(d, true).substr(0, 32) + lower.substr(32), true},
        {"AllZeros", std::string(64, '0'), false},
    };
    // Every position: one digit changed to another digit, or to each kind
    // of byte that is not a digit (including those that a lenient decoder
    // skips or folds).
    for (std::size_t at :
         {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{62}, std::size_t{63}}) {
        for (char bad : {' ', '\n', 'g', 'G', '/', ':', '@', '`', '\0', '\x80', '\xff'}) {
            std::string h = lower;
            h[at] = bad;
            c.push_back({"NotHexAt", h, false});
        }
        std::string h = lower;
        h[at] = h[at] == '0' ? '1' : '0';
        c.push_back({"OtherDigitAt", h, false});
    }
    // A not-digit whose table value, masked, would give the right nibble.
    std::string masked = lower;
    masked[1] = static_cast<char>(lower[1] == '0' ? 0x10 : lower[1] + 0x80);
    c.push_back({"HighBitOfADigit", masked, false});
    return c;
}

TEST(HexEquals, PassesExactlyTheEncodingsOfTheDigest)
{
    std::vector<uint8_t> d = digest_bytes();
    int i = 0;
    for (const HexCase &c : hex_cases()) {
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i++) + ": " + c.hex);
        ASSERT_EQ(c.hex.size(), 2 * kDigestLen);
        EXPECT_EQ(zorv::detail::hex_equals(c.hex.data(), d.data(), d.size()), c.equal);
    }
}

TEST(HexEquals, EveryDifferentDigestBitFails)
{
    std::vector<uint8_t> d = digest_bytes();
    std::string hex = to_hex(d);
    for (std::size_t bit = 0; bit < 8 * kDigestLen; ++bit) {
        std::vector<uint8_t> other = d;
        other[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(zorv::detail::hex_equals(hex.data(), other.data(), other.size())) << bit;
    }
}

TEST(HexEquals, NoBranchOrIndexDependsOnTheDigest)
{
#ifdef ZORV_HAVE_MEMCHECK
    if (!RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "the check needs memcheck: run under valgrind (the deep checks do)";
    std::vector<uint8_t> secret = digest_bytes();
    unsigned long before = VALGRIND_COUNT_ERRORS;
    for (const HexCase &c : hex_cases()) {
        VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
        bool equal = zorv::detail::hex_equals(c.hex.data(), secret.data(), secret.size());
        // The result is public: only from here on may it be branched on.
        VALGRIND_MAKE_MEM_DEFINED(&equal, sizeof equal);
        VALGRIND_MAKE_MEM_DEFINED(secret.data(), secret.size());
        EXPECT_EQ(equal, c.equal) << c.name;
    }
    EXPECT_EQ(VALGRIND_COUNT_ERRORS, before)
        << "memcheck saw the digest decide a branch or an address";
#else
    GTEST_SKIP() << "built without the valgrind headers";
#endif
}

} // namespace
