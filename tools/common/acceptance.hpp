// SPDX-License-Identifier: MIT
// acceptance.hpp - why a verified message does not concern a device, as a
// code: the one place where the tool and the bridge learn it.
#pragma once

#include <cstdint>
#include <ctime>

#include <json-c/json_object.h>

#include "zorv.h"

namespace zorvtool {

// The reasons of Zorv_accept_msg's decision (the library's enum
// Zorv_accept), in the order the library checks them.
enum class NotTaken {
    kTaken,       // the message concerns the device
    kTargets,     // for other devices
    kTooOld,      // older than the device's age window
    kNoTimestamp, // the device checks ages and the message has no time stamp
    kCipher,      // its cipher is not one the device takes
};

// Why a verified message with these header values would not concern
// device even if it were for every device, or kTaken, as the library gives
// it (Zorv_accept_reason): its cipher or age, the reasons of a refusal
// (the monitor and the bridge take messages for anyone).
NotTaken not_taken(const Zorv_devinfo_t *device, uint32_t cipher_flag, time_t timestamp);

// "cipher not accepted", "no time stamp", "too old", "for other devices";
// "" for kTaken.
const char *not_taken_text(NotTaken reason);

} // namespace zorvtool
