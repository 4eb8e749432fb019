// SPDX-License-Identifier: MIT
// accept.cpp - whether a verified message concerns a device.
#include <cstring>

#include "boundary.hpp"
#include "internal.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

// Byte-for-byte equality of a JSON string with a C string.
bool json_string_equals(const json_object *value, const char *text, std::size_t text_len)
{
    if (!json_object_is_type(value, json_type_string))
        return false;
    return static_cast<std::size_t>(json_object_get_string_len(value)) == text_len &&
           std::memcmp(json_object_get_string(const_cast<json_object *>(value)), text, text_len) ==
               0;
}

} // namespace zorv::detail

bool Zorv_targets_match(const json_object *jtargets, const char *addr)
try {
    // A failed read leaves NULL behind; json-c would abort on it, or on
    // any value that is not an array.
    if (!json_object_is_type(jtargets, json_type_array))
        return false;
    std::size_t count = json_object_array_length(jtargets);
    if (count == 0)
        return true;
    std::size_t addr_len = std::strlen(addr);
    for (std::size_t i = 0; i < count; ++i)
        if (zorv::detail::json_string_equals(json_object_array_get_idx(jtargets, i), addr,
                                             addr_len))
            return true;
    return false;
}
ZORV_BOUNDARY(false)

bool Zorv_accept_msg(const Zorv_devinfo_t *device, const json_object *jtargets,
                     uint32_t cipher_flag, time_t timestamp)
try {
    if (!Zorv_targets_match(jtargets, device->addr))
        return false;
    if (device->timestampAge != 0 &&
        zorv::detail::saturating_add(timestamp, device->timestampAge) < zorv::detail::now_seconds())
        return false;
    return (device->enabledCiphers & cipher_flag) != 0;
}
ZORV_BOUNDARY(false)
