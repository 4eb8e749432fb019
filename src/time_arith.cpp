// SPDX-License-Identifier: MIT
// time_arith.cpp - the clock, and the arithmetic on seconds that must
// neither overflow nor convert out of range.
#include <cmath>
#include <limits>

#include "internal.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// 2^63: the first double above the range of int64_t. -2^63 is inside it.
constexpr double kTwoTo63 = 9223372036854775808.0;

} // namespace

int64_t saturating_add(int64_t a, int64_t b) noexcept
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? kMax : kMin;
    return sum;
}

int64_t json_seconds(const json_object *value) noexcept
{
    if (!json_object_is_type(value, json_type_double))
        return json_object_get_int64(value);
    double d = json_object_get_double(value);
    if (std::isnan(d))
        return 0;
    if (d >= kTwoTo63)
        return kMax;
    if (d < -kTwoTo63)
        return kMin;
    return static_cast<int64_t>(d);
}

time_t clamp_to_time(int64_t seconds) noexcept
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

int64_t now_seconds() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

} // namespace zorv::detail
