// SPDX-License-Identifier: MIT
// alive.cpp - reading alive notifications and is-alive queries.
#include <cstring>

#include "boundary.hpp"
#include "internal.hpp"
#include "time_arith.hpp"

namespace {

// Finds the message body's value under key.
bool has_key(const json_object *jmsg, const char *key, json_object **value)
{
    json_object *body = nullptr;
    return json_object_object_get_ex(jmsg, "body", &body) &&
           json_object_object_get_ex(body, key, value);
}

// Whether value is the family wildcard of devType: the text up to and
// including its first dot (at dot), then "any". A type without a dot has no
// family.
bool is_family_wildcard(const json_object *value, const char *devType, const char *dot)
{
    if (dot == nullptr || !json_object_is_type(value, json_type_string))
        return false;
    std::size_t prefix_len = static_cast<std::size_t>(dot - devType) + 1;
    std::size_t len = static_cast<std::size_t>(json_object_get_string_len(value));
    const char *text = json_object_get_string(const_cast<json_object *>(value));
    return len == prefix_len + 3 && std::memcmp(text, devType, prefix_len) == 0 &&
           std::memcmp(text + prefix_len, "any", 3) == 0;
}

} // namespace

time_t Zorv_read_aliveTimeout(const json_object *jmsg)
try {
    json_object *timeout = nullptr;
    if (!has_key(jmsg, "timeout", &timeout))
        return 0;
    return zorv::detail::clamp_to_time(zorv::detail::saturating_add(
        zorv::detail::now_seconds(), zorv::detail::json_seconds(timeout)));
}
ZORV_BOUNDARY(0)

bool Zorv_isAliveDevType_match(const json_object *jmsg, const char *devType)
try {
    json_object *types = nullptr;
    if (!has_key(jmsg, "devTypes", &types) || !json_object_is_type(types, json_type_array))
        return true;
    const char *dot = std::strchr(devType, '.');
    std::size_t type_len = std::strlen(devType);
    std::size_t count = json_object_array_length(types);
    for (std::size_t i = 0; i < count; ++i) {
        const json_object *value = json_object_array_get_idx(types, i);
        if (zorv::detail::json_string_equals(value, devType, type_len) ||
            zorv::detail::json_string_equals(value, "any.any", 7) ||
            is_family_wildcard(value, devType, dot))
            return true;
    }
    return false;
}
ZORV_BOUNDARY(false)
