// SPDX-License-Identifier: MIT
// time_limits.hpp - the edges of the time values that the tests push the
// library's time arithmetic to. The arithmetic is 64-bit everywhere; what
// reaches a time_t is clamped to its range, which is 32 bits on Debian 12's
// armhf, so the expectations are written in terms of as_time().
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <type_traits>

namespace zorv_test {

static_assert(std::is_signed_v<time_t> && (sizeof(time_t) == 4 || sizeof(time_t) == 8),
              "times are signed, of 32 or 64 bits");

inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kTimeMax = std::numeric_limits<time_t>::max();
inline constexpr int64_t kTimeMin = std::numeric_limits<time_t>::min();
inline constexpr bool kTime32 = sizeof(time_t) == 4;

// What a time_t holds of a 64-bit number of seconds: the number itself, or
// the nearest end of its range.
constexpr time_t as_time(int64_t seconds)
{
    return static_cast<time_t>(std::clamp(seconds, kTimeMin, kTimeMax));
}

} // namespace zorv_test
