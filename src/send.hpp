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

// The failure of a refused sendto or sendmsg, logged as the senders of 0.1
// log it.
Status send_refused(int err);

// The send of a body text (body_len bytes, or no body when body is NULL):
// the header of write_bus in the form of Zorv_write_busv, the body as
// given, signed over the pieces and sent without a copy of the body.
Status write_text(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                  const char *action, const char *body, std::size_t body_len, Targets targets);

} // namespace zorv::detail
