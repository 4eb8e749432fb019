// SPDX-License-Identifier: MIT
// standard_request.hpp - what a received message asks of a device among
// the standard requests, decided in one place for the one-call replies,
// spread or not.
#pragma once

#include "zorv.h"

namespace zorv::detail {

using Reply = bool (*)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *);

struct StandardAsk {
    enum Kind { kNothing, kAlive, kReply } kind = kNothing;
    Reply reply = nullptr; // for kReply: the answer, to the message's source
};

// Nothing for a refused message, one from the device itself, one that does
// not concern it, or an is-alive query of other types or whose known
// answers leave it out.
StandardAsk standard_ask(const Zorv_devinfo_t *device, const Zorv_msg_t *msg);

} // namespace zorv::detail
