// SPDX-License-Identifier: MIT
// acceptance.cpp - the reason code of the acceptance decision.
#include "acceptance.hpp"

#include "zorv.hpp"

namespace zorvtool {

// Finds the reason by asking the library up to twice, with the real targets and then with none.
// The device must not be null: its fields are read once the first call refuses.
NotTaken not_taken(const Zorv_devinfo_t *device, const json_object *targets, uint32_t cipher_flag,
                   time_t timestamp)
{
    // A targets array that is always empty: the message for every device.
    static const zorv::Json everyone = zorv::Json::array();
    if (Zorv_accept_msg(device, targets != nullptr ? targets : everyone.get(), cipher_flag,
                        timestamp))
        return NotTaken::kTaken;
    if ((device->enabledCiphers & cipher_flag) == 0)
        return NotTaken::kCipher;
    // The cipher has passed by now, so a refusal without targets is put down to age; acceptance
    // here means that the targets alone made the first call refuse.
    if (!Zorv_accept_msg(device, everyone.get(), cipher_flag, timestamp))
        return device->timestampAge > 0 && timestamp == 0 ? NotTaken::kNoTimestamp
                                                          : NotTaken::kTooOld;
    return NotTaken::kTargets;
}

const char *not_taken_text(NotTaken reason)
{
    switch (reason) {
    case NotTaken::kTaken:
        return "";
    case NotTaken::kCipher:
        return "cipher not accepted";
    case NotTaken::kNoTimestamp:
        return "no time stamp";
    case NotTaken::kTooOld:
        return "too old";
    case NotTaken::kTargets:
        return "for other devices";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

} // namespace zorvtool
