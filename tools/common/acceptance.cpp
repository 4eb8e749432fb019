// SPDX-License-Identifier: MIT
// acceptance.cpp - the reason code of the acceptance decision.
#include "acceptance.hpp"

#include "zorv.hpp"

namespace zorvtool {

NotTaken not_taken(const Zorv_devinfo_t *device, uint32_t cipher_flag, time_t timestamp)
{
    // A targets array that is always empty: the message for every device.
    static const zorv::Json everyone = zorv::Json::array();
    Zorv_msg_t header{};
    header.jtargets = everyone.get();
    header.cipher_flag = cipher_flag;
    header.timestamp = timestamp;
    switch (Zorv_accept_reason(device, &header)) {
    case Zorv_ACCEPT_OK:
        return NotTaken::kTaken;
    case Zorv_ACCEPT_CIPHER:
        return NotTaken::kCipher;
    case Zorv_ACCEPT_NO_TIMESTAMP:
        return NotTaken::kNoTimestamp;
    case Zorv_ACCEPT_TOO_OLD:
        return NotTaken::kTooOld;
    default:
        return NotTaken::kTargets;
    }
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
    return "";
}

} // namespace zorvtool
