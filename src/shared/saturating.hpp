// SPDX-License-Identifier: MIT
// saturating.hpp - arithmetic on seconds that a received number takes part
// in. An alive timeout, a time stamp or a time in a file may be any 64-bit
// value (or a double of any size), so the sums and differences with the
// clock are clamped to the range of int64_t instead of overflowing.
// One source for the library and the tool, which both include it (the
// library as shared/saturating.hpp); it holds nothing but these functions,
// so that the tool reaches nothing else of the library's inside.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

namespace zorv::shared {

inline int64_t saturating_add(int64_t a, int64_t b) noexcept
{
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r))
        return r;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t saturating_sub(int64_t a, int64_t b) noexcept
{
    int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r))
        return r;
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Whether a and b are more than d apart (d >= 0), without forming a - b.
inline bool apart_by_more_than(int64_t a, int64_t b, int64_t d) noexcept
{
    int64_t diff = saturating_sub(a, b);
    return diff > d || diff < -d;
}

// A double as whole seconds: truncated, clamped to the range of int64_t,
// NaN as 0 (the conversion of a value outside the range is undefined).
inline int64_t whole_seconds(double s) noexcept
{
    if (std::isnan(s))
        return 0;
    // 2^63 exactly; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (s >= kLimit)
        return std::numeric_limits<int64_t>::max();
    if (s < -kLimit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(s);
}

// seconds as a time_t, clamped to its range: the same value where time_t
// has 64 bits; where it has 32 (Debian 12's armhf), a time past
// 2038-01-19T03:14:07Z is that moment, one before 1901-12-13T20:45:52Z is
// that one, instead of a conversion that wraps.
inline time_t clamp_to_time(int64_t seconds) noexcept
{
    if constexpr (sizeof(time_t) < sizeof(int64_t)) {
        constexpr int64_t lowest = std::numeric_limits<time_t>::min();
        constexpr int64_t highest = std::numeric_limits<time_t>::max();
        if (seconds < lowest)
            return static_cast<time_t>(lowest);
        if (seconds > highest)
            return static_cast<time_t>(highest);
    }
    return static_cast<time_t>(seconds);
}

} // namespace zorv::shared
