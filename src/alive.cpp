// SPDX-License-Identifier: MIT
// alive.cpp - reading alive notifications and is-alive queries.
#include <cstring>

#include <optional>
#include <string>
#include <string_view>

#include "boundary.hpp"
#include "internal.hpp"
#include "json_scan.hpp"
#include "time_arith.hpp"

namespace {

// Finds the message body's value under key.
bool has_key(const json_object *jmsg, const char *key, json_object **value)
{
    json_object *body = nullptr;
    // The second lookup runs only if the first found a body. A member holding JSON null counts as
    // found and leaves *value NULL, so callers must check the type.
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
    // The prefix keeps its dot: for "lamp.rgb" the dot is at index 4 and prefix_len is 5, so only
    // the 8 bytes of "lamp.any" can match.
    std::size_t prefix_len = static_cast<std::size_t>(dot - devType) + 1;
    std::size_t len = static_cast<std::size_t>(json_object_get_string_len(value));
    const char *text = json_object_get_string(const_cast<json_object *>(value));
    // The length test must stay first, since it keeps both memcmp calls within the JSON string.
    return len == prefix_len + 3 && std::memcmp(text, devType, prefix_len) == 0 &&
           std::memcmp(text + prefix_len, "any", 3) == 0;
}

} // namespace

time_t Zorv_read_aliveTimeout(const json_object *jmsg)
try {
    json_object *timeout = nullptr;
    // 0 stands for a message that has no timeout member, as opposed to a computed moment.
    if (!has_key(jmsg, "timeout", &timeout))
        return 0;
    // Turns a duration into an absolute time: 30 seconds read at 1000 gives 1030. The sum is made
    // in 64 bits, saturating, and only then fitted to time_t.
    return zorv::detail::clamp_to_time(zorv::detail::saturating_add(
        zorv::detail::now_seconds(), zorv::detail::json_seconds(timeout)));
}
ZORV_BOUNDARY(0)

bool Zorv_isAliveDevType_match(const json_object *jmsg, const char *devType)
try {
    json_object *types = nullptr;
    // A query without a devTypes array does not filter by type, so every device matches. An empty
    // array is a filter that nothing passes: the loop below does not run and the result is false.
    if (!has_key(jmsg, "devTypes", &types) || !json_object_is_type(types, json_type_array))
        return true;
    const char *dot = std::strchr(devType, '.');
    std::size_t type_len = std::strlen(devType);
    std::size_t count = json_object_array_length(types);
    for (std::size_t i = 0; i < count; ++i) {
        const json_object *value = json_object_array_get_idx(types, i);
        // The 7 is the length of "any.any", which also matches a type without a dot; the family
        // wildcard does not.
        if (zorv::detail::json_string_equals(value, devType, type_len) ||
            zorv::detail::json_string_equals(value, "any.any", 7) ||
            is_family_wildcard(value, devType, dot))
            return true;
    }
    return false;
}
ZORV_BOUNDARY(false)

namespace zorv::detail {

std::optional<std::string_view> view_body_member(const Zorv_view_t *view, std::string_view key)
{
    // A refused view yields no member, so callers handle it just like a message that lacks the
    // key.
    if (view == nullptr || view->refusal != Zorv_REFUSED_NOTHING || view->body == nullptr)
        return std::nullopt;
    return json_member(std::string_view(view->body, view->body_length), key);
}

} // namespace zorv::detail

int64_t Zorv_view_aliveTimeout(const Zorv_view_t *view)
try {
    auto timeout = zorv::detail::view_body_member(view, "timeout");
    if (!timeout)
        return 0;
    // No fitting to time_t is needed here, as the result stays a 64-bit count.
    return zorv::detail::saturating_add(zorv::detail::now_seconds(),
                                        zorv::detail::json_text_seconds(*timeout));
}
ZORV_BOUNDARY(0)

bool Zorv_view_isAliveDevType_match(const Zorv_view_t *view, const char *devType)
try {
    using zorv::detail::json_text_equals;
    auto types = zorv::detail::view_body_member(view, "devTypes");
    // Same rule as for the parsed message: only an array filters, and an empty one matches no
    // type.
    if (!types || zorv::detail::json_kind(*types) != zorv::detail::HeaderScan::Kind::Array)
        return true;
    std::string_view type(devType);
    const char *dot = std::strchr(devType, '.');
    // The family wildcard of the type: its text up to the first dot, then "any".
    std::string_view prefix =
        dot ? type.substr(0, static_cast<std::size_t>(dot - devType) + 1) : std::string_view();
    return zorv::detail::json_any_element(*types, [&](std::string_view value) {
        if (json_text_equals(value, type) || json_text_equals(value, "any.any"))
            return true;
        // Without the dot test the empty prefix would let a bare "any" match a type that has no
        // family. The quote test lets only JSON strings through to decoding.
        if (dot == nullptr || value.empty() || value.front() != '"')
            return false;
        // The wildcard is compared on decoded text, so escapes in the element do not matter. The
        // string must outlive v, which only points into it.
        std::string decoded = zorv::detail::json_text_decode(value);
        std::string_view v(decoded);
        // For type "lamp.rgb" the prefix is "lamp.", so the size must be 5 + 3 and the rest
        // exactly "any"; "lamp.anyx" fails on size.
        return v.size() == prefix.size() + 3 && v.substr(0, prefix.size()) == prefix &&
               v.substr(prefix.size()) == "any";
    });
}
ZORV_BOUNDARY(false)
