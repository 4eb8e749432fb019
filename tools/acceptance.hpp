// SPDX-License-Identifier: MIT
// acceptance.hpp - why a verified message does not concern a device, as a
// code: the one place where the tool and the bridge learn it.
#pragma once

#include <cstdint>
#include <ctime>

#include <json-c/json_object.h>

#include "zorv.h"

namespace zorvtool {

// The reasons of Zorv_accept_msg's decision, in the order the tool names
// them: the cipher before the age, both before the targets.
enum class NotTaken {
    kTaken,       // the message concerns the device
    kCipher,      // its cipher is not one the device takes
    kNoTimestamp, // the device checks ages and the message has no time stamp
    kTooOld,      // older than the device's age window
    kTargets,     // for other devices
};

// Why a verified message with these header values does not concern
// device, or kTaken; targets NULL leaves them out (a message for anyone,
// as the monitor and the bridge take them). The library decides: this
// only names which of its checks failed, until the library says so itself.
NotTaken not_taken(const Zorv_devinfo_t *device, const json_object *targets, uint32_t cipher_flag,
                   time_t timestamp);

// "cipher not accepted", "no time stamp", "too old", "for other devices";
// "" for kTaken.
const char *not_taken_text(NotTaken reason);

} // namespace zorvtool
