// SPDX-License-Identifier: MIT
// "%.17g" written directly: the values where the notation, the rounding or
// the path changes, each against the C library's printf.
#include <cfloat>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "double_format.hpp"

namespace {

// The string is built from the buffer and whatever format_g17 returns, which is evaluated first,
// so the buffer needs no terminating null.
std::string ours(double d)
{
    char buf[zorv::detail::kG17Room];
    return std::string(buf, zorv::detail::format_g17(d, buf));
}

std::string printf_g17(double d)
{
    // The longest result, such as -1.7976931348623157e+308, has 24 characters, so 64 leave ample
    // room.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

TEST(DoubleFormat, BoundariesOfNotationAndRounding)
{
    // With 17 digits %g turns to an exponent below 1e-4 and from 1e17 on: 1e16 is written out in
    // full, 1e17 becomes 1e+17. 99999999999999992.0 is a tie between neighbours 16 apart and is
    // read as 1e17.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.5,
                            0.1,
                            21.25,
                            21.3,
                            1e-4,
                            9.9999999999999991e-5,
                            1e-5,
                            1e16,
                            1e17,
                            99999999999999984.0,
                            99999999999999992.0,
                            1e21,
                            1e22,
                            1e23,
                            123456789012345678.0,
                            0.30000000000000004,
                            2.5e-7,
                            1234567.25,
                            5e-324,
                            DBL_MIN,
                            DBL_MAX,
                            -DBL_MAX,
                            std::nextafter(1.0, 2.0),
                            std::nextafter(1.0, 0.0),
                            9007199254740993.0,
                            4.35,
                            1.5e300,
                            1.5e-10,
                            7e-10,
                            4.25e-30,
                            2.5e-200,
                            1e-100,
                            0.95,
                            9.5,
                            999999999999999.9};
    // Comparing texts, not values, keeps -0.0 apart from 0.0.
    for (double d : cases)
        EXPECT_EQ(ours(d), printf_g17(d)) << std::hexfloat << d;
}

TEST(DoubleFormat, RandomBitsAndDecimalsAgreeWithPrintf)
{
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < 50000; ++i) {
        uint64_t bits = rng();
        double d = 0;
        // Even rounds take the 64 bits as a double, reaching all exponents. Odd rounds divide an
        // integer from -10000000 to 10000000 by 10^0 to 10^15, giving short decimals: 25 over 10^2
        // is 0.25.
        if (i % 2 == 0)
            std::memcpy(&d, &bits, sizeof d);
        else
            d = static_cast<double>(static_cast<int64_t>(bits % 20000001) - 10000000) /
                std::pow(10.0, static_cast<double>(bits >> 60));
        // Random bits can form an infinity or a NaN, which this comparison leaves out.
        if (!std::isfinite(d))
            continue;
        ASSERT_EQ(ours(d), printf_g17(d)) << std::hexfloat << d;
    }
}

} // namespace
