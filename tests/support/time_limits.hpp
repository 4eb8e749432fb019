// SPDX-License-Identifier: MIT
// time_limits.hpp - the edges of the 64-bit time values that the tests push
// the library's time arithmetic to.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

namespace zorv_test {

static_assert(sizeof(time_t) == sizeof(int64_t), "times are signed 64-bit");

inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();

} // namespace zorv_test
