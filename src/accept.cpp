// SPDX-License-Identifier: MIT
// accept.cpp - whether a verified message concerns a device.
#include <cstring>

#include <iterator>
#include <string_view>

#include "boundary.hpp"
#include "internal.hpp"
#include "json_scan.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

// Byte-for-byte equality of a JSON string with a C string.
bool json_string_equals(const json_object *value, const char *text, std::size_t text_len)
{
    // json-c reports a NULL value as json_type_null, so a null array element ends here as unequal
    // instead of reaching the string calls below.
    if (!json_object_is_type(value, json_type_string))
        return false;
    // The lengths are compared first, so memcmp reads exactly text_len bytes of both sides, and a
    // JSON string that merely starts with text is unequal.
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
    // An empty array addresses every device, whereas a value that is no array, handled above,
    // addresses none.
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

namespace {

// The one acceptance decision, in the order of its checks.
int accept_reason(const Zorv_devinfo_t *device, bool targeted, uint32_t cipher_flag,
                  int64_t timestamp)
{
    // The first failing check gives the reason, so an old message meant for another device is
    // reported as not targeted, not as too old.
    if (!targeted)
        return Zorv_ACCEPT_NOT_TARGETED;
    // A timestampAge of 0 switches the age check off. Otherwise a message is still accepted in the
    // last second of its age: with timestamp 1000 and age 60 it passes at 1060 and is refused at
    // 1061. The sum saturates because a huge timestamp would otherwise overflow. A timestamp of 0
    // gets its own reason, but only once this check has failed.
    if (device->timestampAge != 0 &&
        zorv::detail::saturating_add(timestamp, device->timestampAge) < zorv::detail::now_seconds())
        return timestamp == 0 ? Zorv_ACCEPT_NO_TIMESTAMP : Zorv_ACCEPT_TOO_OLD;
    // One shared bit is enough; a cipher_flag of 0 shares none and is refused.
    if ((device->enabledCiphers & cipher_flag) == 0)
        return Zorv_ACCEPT_CIPHER;
    return Zorv_ACCEPT_OK;
}

// Indexed directly by reason code, so the order of the texts must follow the values of the
// constants.
constexpr const char *kAcceptTexts[] = {
    "accepted",            // Zorv_ACCEPT_OK
    "not targeted",        // Zorv_ACCEPT_NOT_TARGETED
    "too old",             // Zorv_ACCEPT_TOO_OLD
    "no time stamp",       // Zorv_ACCEPT_NO_TIMESTAMP
    "cipher not accepted", // Zorv_ACCEPT_CIPHER
};
// This checks the number of texts, not their order, and relies on Zorv_ACCEPT_CIPHER being the
// highest reason.
static_assert(std::size(kAcceptTexts) == Zorv_ACCEPT_CIPHER + 1, "a text for every reason");

} // namespace

bool Zorv_accept_msg(const Zorv_devinfo_t *device, const json_object *jtargets,
                     uint32_t cipher_flag, time_t timestamp)
try {
    return accept_reason(device, Zorv_targets_match(jtargets, device->addr), cipher_flag,
                         timestamp) == Zorv_ACCEPT_OK;
}
ZORV_BOUNDARY(false)

int Zorv_accept_reason(const Zorv_devinfo_t *device, const Zorv_msg_t *msg)
try {
    // A refused message is turned away before its targets or timestamp are read, and before device
    // is dereferenced.
    if (msg == nullptr || msg->refusal != Zorv_REFUSED_NOTHING)
        return Zorv_ACCEPT_NOT_TARGETED;
    return accept_reason(device, Zorv_targets_match(msg->jtargets, device->addr), msg->cipher_flag,
                         msg->timestamp);
}
ZORV_BOUNDARY(Zorv_ACCEPT_NOT_TARGETED)

bool Zorv_view_targets_match(const Zorv_view_t *view, const char *addr)
try {
    // Null targets match nobody; they are kept apart from a present but empty list, which matches
    // everyone below.
    if (view == nullptr || view->refusal != Zorv_REFUSED_NOTHING || view->targets == nullptr)
        return false;
    if (view->targets_count == 0)
        return true;
    std::string_view me(addr);
    return zorv::detail::json_any_element(
        std::string_view(view->targets, view->targets_length),
        [me](std::string_view target) { return zorv::detail::json_text_equals(target, me); });
}
ZORV_BOUNDARY(false)

int Zorv_accept_view(const Zorv_devinfo_t *device, const Zorv_view_t *view)
try {
    if (view == nullptr || view->refusal != Zorv_REFUSED_NOTHING)
        return Zorv_ACCEPT_NOT_TARGETED;
    return accept_reason(device, Zorv_view_targets_match(view, device->addr), view->cipher_flag,
                         view->timestamp);
}
ZORV_BOUNDARY(Zorv_ACCEPT_NOT_TARGETED)

const char *Zorv_accept_text(int reason)
try {
    // The negative test comes before the cast to an unsigned type; with five texts, 0 to 4 are
    // valid and 5 is unknown.
    if (reason < 0 || static_cast<std::size_t>(reason) >= std::size(kAcceptTexts))
        return "unknown reason";
    return kAcceptTexts[reason];
}
ZORV_BOUNDARY("unknown reason")
