// SPDX-License-Identifier: MIT
// time_arith.cpp - the clock, and the arithmetic on seconds that must
// neither overflow nor convert out of range.
#include <limits>

#include "internal.hpp"
#include "shared/saturating.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

int64_t json_seconds(const json_object *value) noexcept
{
    if (!json_object_is_type(value, json_type_double))
        return json_object_get_int64(value);
    return shared::whole_seconds(json_object_get_double(value));
}

time_t clamp_to_time(int64_t seconds) noexcept { return shared::clamp_to_time(seconds); }

int64_t now_seconds() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

} // namespace zorv::detail
