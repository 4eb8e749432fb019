// SPDX-License-Identifier: MIT
// double_format.cpp - "%.17g" of a double, directly.
//
// "%.17g" is the exact value of the double rounded (half to even) to 17
// significant digits, written in fixed notation when its decimal exponent X
// is in [-4, 17) and in scientific notation otherwise, trailing zeros of
// the fraction dropped. std::to_chars gives the same text through a
// general algorithm for any precision, at about 100 ns. A double is
// m * 2^q with an integer m below 2^53: for the usual magnitudes the
// rounding to 17 digits is exact integer arithmetic on 128 bits,
// round(m * 2^q * 10^s) with s = 16 - X, and only the rest goes the
// general way.
#include "double_format.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zorv::detail {

namespace {

#if defined(__SIZEOF_INT128__)
#define ZORV_HAVE_INT128 1
__extension__ typedef unsigned __int128 u128;
#endif

constexpr uint64_t pow10(int k) noexcept
{
    uint64_t p = 1;
    for (int i = 0; i < k; ++i)
        p *= 10;
    return p;
}

#if defined(ZORV_HAVE_INT128)

constexpr uint64_t kTen16 = 10'000'000'000'000'000ULL;
constexpr uint64_t kTen17 = 100'000'000'000'000'000ULL;

// 5^k for k up to 27, the largest power below 2^64.
constexpr int kMaxPow5 = 27;

struct Pow5Table {
    uint64_t of[kMaxPow5 + 1];
    constexpr Pow5Table() : of()
    {
        of[0] = 1;
        for (int i = 1; i <= kMaxPow5; ++i)
            of[i] = of[i - 1] * 5;
    }
};
constexpr Pow5Table kPow5;

// n / d rounded half to even, when d is not zero.
u128 divide_rounded(u128 n, u128 d) noexcept
{
    u128 quotient = n / d;
    u128 twice = (n % d) * 2;
    if (twice > d || (twice == d && (quotient & 1) != 0))
        ++quotient;
    return quotient;
}

// n / 2^shift rounded half to even: the common case, with no division.
u128 shift_rounded(u128 n, int shift) noexcept
{
    u128 quotient = n >> shift;
    u128 rest = n & ((u128(1) << shift) - 1);
    u128 half = u128(1) << (shift - 1);
    if (rest > half || (rest == half && (quotient & 1) != 0))
        ++quotient;
    return quotient;
}

// round(m * 2^q * 10^s) half to even, when it can be had exactly and fits
// in 64 bits: false otherwise.
bool scaled(uint64_t m, int q, int s, uint64_t &out) noexcept
{
    // m * 5^s * 2^(q+s), or for s < 0 m * 2^(q+s) / 5^-s.
    if (s > kMaxPow5 || s < -kMaxPow5)
        return false;
    int shift = q + s;
    u128 value = 0;
    if (s >= 0) {
        u128 num = u128(m) * kPow5.of[s];
        if (shift >= 0) {
            if (shift >= 64 || (num >> (127 - shift)) != 0)
                return false;
            value = num << shift;
        } else {
            if (-shift >= 127)
                return false;
            value = shift_rounded(num, -shift);
        }
    } else {
        u128 num = m;
        u128 den = kPow5.of[-s];
        if (shift >= 0) {
            if (shift >= 64)
                return false;
            num <<= shift;
        } else {
            if (-shift >= 60)
                return false;
            den <<= -shift;
        }
        value = divide_rounded(num, den);
    }
    if ((value >> 64) != 0)
        return false;
    out = static_cast<uint64_t>(value);
    return true;
}

// The 17 digits and the decimal exponent of |d| (d finite, not zero), as
// "%.17e" rounds them; false when exact arithmetic cannot say.
bool digits17(double d, uint64_t &digits, int &exponent) noexcept
{
    auto bits = std::bit_cast<uint64_t>(d);
    auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int q = 0;
    if (biased == 0) {
        q = -1074; // subnormal
    } else {
        m |= uint64_t(1) << 52;
        q = biased - 1075;
    }
    // An estimate of floor(log10 |d|) from the top bit, at most one off.
    int top = 63 - std::countl_zero(m) + q;
    int x = static_cast<int>(std::floor(top * 0.30102999566398120));
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t r = 0;
        if (!scaled(m, q, 16 - x, r))
            return false;
        if (r < kTen16) {
            --x;
            continue;
        }
        if (r >= kTen17) {
            // Either a low estimate, or 9.999... rounded up to 10^17.
            uint64_t again = 0;
            if (!scaled(m, q, 15 - x, again))
                return false;
            if (again >= kTen16 && again < kTen17) {
                digits = again;
                exponent = x + 1;
                return true;
            }
            if (again == kTen17) {
                digits = kTen16;
                exponent = x + 2;
                return true;
            }
            ++x;
            continue;
        }
        digits = r;
        exponent = x;
        return true;
    }
    return false;
}

#else

// Without 128-bit integers (32-bit targets) every value goes the general
// way.
bool digits17(double, uint64_t &, int &) noexcept { return false; }

#endif

char *write_digits(char *p, uint64_t v, int count) noexcept
{
    for (int i = count - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + count;
}

} // namespace

std::size_t format_g17(double d, char *buf) noexcept
{
    uint64_t digits = 0;
    int x = 0;
    if (d == 0) {
        // "%.17g" keeps the sign of zero.
        std::size_t n = 0;
        if (std::signbit(d))
            buf[n++] = '-';
        buf[n++] = '0';
        return n;
    }
    if (!digits17(d, digits, x)) {
        auto r = std::to_chars(buf, buf + kG17Room, d, std::chars_format::general, 17);
        return static_cast<std::size_t>(r.ptr - buf);
    }
    // Trailing zeros go: what is left are the significant digits.
    int count = 17;
    while (count > 1 && digits % 10 == 0) {
        digits /= 10;
        --count;
    }
    char *p = buf;
    if (d < 0)
        *p++ = '-';
    if (x >= -4 && x < 17) {
        if (x < 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = -1; i > x; --i)
                *p++ = '0';
            p = write_digits(p, digits, count);
        } else if (count <= x + 1) {
            p = write_digits(p, digits, count);
            for (int i = count; i <= x; ++i)
                *p++ = '0';
        } else {
            uint64_t scale = pow10(count - (x + 1));
            p = write_digits(p, digits / scale, x + 1);
            *p++ = '.';
            p = write_digits(p, digits % scale, count - (x + 1));
        }
    } else {
        uint64_t scale = pow10(count - 1);
        p = write_digits(p, digits / scale, 1);
        if (count > 1) {
            *p++ = '.';
            p = write_digits(p, digits % scale, count - 1);
        }
        *p++ = 'e';
        *p++ = x < 0 ? '-' : '+';
        int e = x < 0 ? -x : x;
        if (e >= 100)
            *p++ = static_cast<char>('0' + e / 100);
        *p++ = static_cast<char>('0' + e / 10 % 10);
        *p++ = static_cast<char>('0' + e % 10);
    }
    return static_cast<std::size_t>(p - buf);
}

} // namespace zorv::detail
