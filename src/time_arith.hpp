// SPDX-License-Identifier: MIT
// time_arith.hpp - the clock, and arithmetic on seconds that saturates instead
// of overflowing.
#pragma once

#include <cstdint>
#include <ctime>

#include "internal.hpp"
#include "shared/saturating.hpp"

namespace zorv::detail {

// a + b, clamped to the range of int64_t instead of overflowing: the
// arithmetic that the tool does on seconds too, from the one source.
using shared::saturating_add;

// Whether a message stamped at timestamp is inside an age window of age
// seconds at now, by the rule of Zorv_accept_msg (timestamp + age >= now;
// an age of 0 is no limit).
inline bool within_age(int64_t timestamp, int64_t age, int64_t now) noexcept
{
    return age == 0 || saturating_add(timestamp, age) >= now;
}

// A JSON value as a whole number of seconds, the way json-c reads integers
// (numbers, numeric strings, booleans; anything else is 0), except that a
// floating-point value is converted here: truncated, saturated at the
// limits of int64_t, and NaN read as 0. json-c's own conversion of a NaN is
// undefined behaviour.
int64_t json_seconds(const json_object *value) noexcept;

// seconds as a time_t, clamped to its range: the same value where time_t
// has 64 bits; where it has 32 (Debian 12's armhf), a time past
// 2038-01-19T03:14:07Z is that moment, one before 1901-12-13T20:45:52Z is
// that one, instead of a conversion that wraps.
time_t clamp_to_time(int64_t seconds) noexcept;

// Current time in seconds since the epoch.
int64_t now_seconds() noexcept;

} // namespace zorv::detail
