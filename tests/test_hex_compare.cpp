// SPDX-License-Identifier: MIT
// The signature's digits against the digest: exactly the texts that encode
// it pass, in either case; and the compare is constant time, which
// valgrind checks here: the digest is marked undefined (secret) before the
// compare, and memcheck reports any branch or memory index that depends on
// it. Under the deep checks' valgrind run such a report fails the test.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nettle/hmac.h>

#include "hex_compare.hpp"
#include "hmac_keyed.hpp"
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
        EXPECT_EQ(zorv::hex_equals(c.hex.data(), d.data(), d.size()), c.equal);
    }
}

TEST(HexEquals, EveryDifferentDigestBitFails)
{
    std::vector<uint8_t> d = digest_bytes();
    std::string hex = to_hex(d);
    for (std::size_t bit = 0; bit < 8 * kDigestLen; ++bit) {
        std::vector<uint8_t> other = d;
        other[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(zorv::hex_equals(hex.data(), other.data(), other.size())) << bit;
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
        bool equal = zorv::hex_equals(c.hex.data(), secret.data(), secret.size());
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

void fresh_hmac(const unsigned char *key, const std::string &data, uint8_t *digest)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, zorv::kKeyLen, key);
    hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t *>(data.data()));
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

// Six keys, more than are kept, used in turns and in runs, over texts of
// many lengths: every digest is the one of a freshly keyed context.
TEST(KeptHmac, GivesTheDigestOfAFreshContextWhateverTheKeysBefore)
{
    unsigned char keys[6][zorv::kKeyLen];
    for (int k = 0; k < 6; ++k)
        for (std::size_t i = 0; i < zorv::kKeyLen; ++i)
            keys[k][i] = static_cast<unsigned char>(static_cast<std::size_t>(k) * 11 + i);
    keys[5][31] ^= 1; // differs from key 5's neighbour only in its last bit
    std::memcpy(keys[4], keys[5], zorv::kKeyLen);
    keys[4][31] ^= 1;
    const int order[] = {0, 0, 1, 0, 2, 3, 4, 5, 0, 1, 5, 4, 5, 4, 2, 2, 3, 0};
    int n = 0;
    for (int k : order) {
        std::string data(static_cast<std::size_t>(n) * 29 % 300, static_cast<char>('a' + n % 26));
        uint8_t kept[SHA256_DIGEST_SIZE];
        uint8_t fresh[SHA256_DIGEST_SIZE];
        zorv::hmac_sha256_kept(keys[k], data.data(), data.size(), kept);
        fresh_hmac(keys[k], data, fresh);
        EXPECT_EQ(std::memcmp(kept, fresh, sizeof kept), 0) << "step " << n << " key " << k;
        ++n;
    }
}

TEST(KeptHmac, ThreadsKeepTheirOwnKeys)
{
    auto run = [](unsigned char seed, bool *ok) {
        unsigned char key[zorv::kKeyLen];
        std::memset(key, seed, sizeof key);
        *ok = true;
        for (int i = 0; i < 2000; ++i) {
            std::string data(static_cast<std::size_t>(i % 200), static_cast<char>(seed));
            uint8_t kept[SHA256_DIGEST_SIZE];
            uint8_t fresh[SHA256_DIGEST_SIZE];
            zorv::hmac_sha256_kept(key, data.data(), data.size(), kept);
            fresh_hmac(key, data, fresh);
            *ok = *ok && std::memcmp(kept, fresh, sizeof kept) == 0;
        }
    };
    bool ok[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(run, static_cast<unsigned char>(t + 1), &ok[t]);
    for (auto &t : threads)
        t.join();
    for (bool b : ok)
        EXPECT_TRUE(b);
}

} // namespace
