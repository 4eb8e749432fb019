// SPDX-License-Identifier: MIT
// standard_request.hpp - what a received message asks of a device among
// the standard requests, decided in one place for the one-call replies,
// spread or not, of records and of views alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "internal.hpp"

namespace zorv::detail {

// A standard reply: the body for action, sent to target; Zorv_OK or the
// failure (logged where the senders of 0.1 log it).
using Reply = Status (*)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *target);

struct StandardAsk {
    enum Kind { kNothing, kAlive, kReply } kind = kNothing;
    Reply reply = nullptr; // for kReply: the answer, to the message's source
};

// The reply to a standard request other than isAlive, or nullptr.
Reply standard_reply(std::string_view action) noexcept;

// What the standard answers ask of a received message, a record or a view.
struct MsgQuestions {
    const Zorv_msg_t *m;
    bool accepted() const noexcept
    {
        return m != nullptr && m->refusal == Zorv_REFUSED_NOTHING && m->jmsg != nullptr;
    }
    const char *source() const noexcept { return m->source; }
    const char *msgType() const noexcept { return m->msgType; }
    const char *action() const noexcept { return m->action; }
    bool concerns(const Zorv_devinfo_t *device) const
    {
        return Zorv_accept_msg(device, m->jtargets, m->cipher_flag, m->timestamp);
    }
    bool of_type(const char *devType) const { return Zorv_isAliveDevType_match(m->jmsg, devType); }
    bool known(const char *addr) const { return Zorv_isAliveKnown_match(m->jmsg, addr); }
    bool for_everyone() const { return json_object_array_length(m->jtargets) == 0; }
    int64_t spread_ms() const;
    bool wants_description() const;
};

struct ViewQuestions {
    const Zorv_view_t *v;
    bool accepted() const noexcept
    {
        return v != nullptr && v->refusal == Zorv_REFUSED_NOTHING && v->source != nullptr;
    }
    const char *source() const noexcept { return v->source; }
    const char *msgType() const noexcept { return v->msgType; }
    const char *action() const noexcept { return v->action; }
    bool concerns(const Zorv_devinfo_t *device) const
    {
        return Zorv_accept_view(device, v) == Zorv_ACCEPT_OK;
    }
    bool of_type(const char *devType) const { return Zorv_view_isAliveDevType_match(v, devType); }
    bool known(const char *addr) const { return Zorv_view_isAliveKnown_match(v, addr); }
    bool for_everyone() const noexcept { return v->targets_count == 0; }
    int64_t spread_ms() const;
    bool wants_description() const;
};

// Nothing for a refused message, one from the device itself, one that does
// not concern it, or an is-alive query of other types or whose known
// answers leave it out.
template <typename Questions>
StandardAsk standard_ask(const Zorv_devinfo_t *device, const Questions &q)
{
    if (!q.accepted())
        return {};
    if (std::strcmp(q.msgType(), "request") != 0 ||
        std::strncmp(q.source(), device->addr, kAddrLen + 1) == 0 || !q.concerns(device))
        return {};
    std::string_view action(q.action());
    if (action == "isAlive") {
        // A device that the asker already heard stays quiet; a query
        // without known answers is answered as before 0.3.
        if (!q.of_type(device->devType) || q.known(device->addr))
            return {};
        return {StandardAsk::kAlive, nullptr};
    }
    if (Reply reply = standard_reply(action))
        return {StandardAsk::kReply, reply};
    return {};
}

// The alive notification and the goodbye, as Zorv_notify_alive and
// Zorv_notify_goodbye send them.
Status send_alive(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device);
// The alive answer to a query that asked for descriptions: the alive
// notification's body with "description", the getDescription reply's
// body, beside "timeout"; the plain one when the description is longer
// than kDescribedAliveRoom bytes of JSON.
Status send_alive_described(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device);
// The room of the description in an alive answer. A flood of queries
// that ask for descriptions has each device send at most two answers an
// interval (one at once, one owed), each about 245 bytes and this: within
// twice the bytes of the queries that brought them, about 215 bytes each
// at the least (amplification is what the interval exists to prevent).
// Typical descriptions (vendor, product, version, a short url) take 50 to
// 150 bytes; a longer one is asked for with getDescription.
inline constexpr std::size_t kDescribedAliveRoom = 160;
Status send_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device);

// The result of a coded call: logs the failures that the senders of 0.1
// keep silent (the text of Zorv_strerror), hands back the errno and the
// code.
int coded(const Status &s, int *sys_errno);

} // namespace zorv::detail
