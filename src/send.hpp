// SPDX-License-Identifier: MIT
// send.hpp - the send path: one message composed, signed and sent.
#pragma once

#include "message_skeleton.hpp"

namespace zorv::detail {

// A new JSON array of copies of the strings of a NULL-ended list.
JsonPtr string_array(const char *const *list);

// Shared body of the senders: Zorv_OK, or the failure, logged where the
// senders of 0.1 log it.
Status write_bus(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                 const char *action, JsonPtr body, Targets targets, WireForm form);

} // namespace zorv::detail
