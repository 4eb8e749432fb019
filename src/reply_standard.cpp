// SPDX-License-Identifier: MIT
// reply_standard.cpp - the standard requests answered at once.
#include <new>

#include "boundary.hpp"
#include "internal.hpp"
#include "standard_request.hpp"

namespace zorv::detail {

namespace {

// The answer to a standard request at once: Zorv_OK when nothing was
// asked, with *handled false.
template <typename Questions>
Status reply_at_once(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const Questions &q,
                     bool *handled)
{
    // Sorts the message before anything is sent. *handled is set from that alone, so it stays true
    // when the send then fails.
    StandardAsk ask = standard_ask(device, q);
    *handled = ask.kind != StandardAsk::kNothing;
    switch (ask.kind) {
    case StandardAsk::kAlive:
        return send_alive(bus, device);
    case StandardAsk::kReply:
        // A standard reply goes to the asker alone, whereas the alive answer above goes to every
        // device.
        return ask.reply(bus, device, q.source());
    case StandardAsk::kNothing:
        break;
    }
    return {};
}

} // namespace

} // namespace zorv::detail

// False means either that nothing was asked or that the answer could not be sent; Zorv_reply_view
// tells the two apart.
bool Zorv_reply_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                         const Zorv_msg_t *msg)
try {
    bool handled = false;
    zorv::detail::Status s =
        zorv::detail::reply_at_once(bus, device, zorv::detail::MsgQuestions{msg}, &handled);
    return handled && s.ok();
}
ZORV_BOUNDARY(false)

int Zorv_reply_view(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                    const Zorv_view_t *view, bool *handled, int *sys_errno)
try {
    // The outcome is kept in a local because handled may be NULL. It starts as false, which is
    // what a call with a missing bus or device reports, and it keeps true if memory runs out after
    // the request was recognized.
    bool asked = false;
    zorv::detail::Status s;
    if (bus == nullptr || device == nullptr) {
        s = zorv::detail::Status{Zorv_ERR_INVALID, 0, false};
    } else {
        try {
            s = zorv::detail::reply_at_once(bus, device, zorv::detail::ViewQuestions{view}, &asked);
        } catch (const std::bad_alloc &) {
            s = zorv::detail::Status{Zorv_ERR_NO_MEMORY, ENOMEM, false};
        }
    }
    if (handled != nullptr)
        *handled = asked;
    return zorv::detail::coded(s, sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))
