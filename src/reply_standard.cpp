// SPDX-License-Identifier: MIT
// reply_standard.cpp - the one dispatch of the standard requests.
#include <cstring>
#include <string_view>

#include "boundary.hpp"
#include "internal.hpp"
#include "standard_request.hpp"

namespace {

using zorv::detail::Reply;
using zorv::detail::StandardAsk;

struct StandardRequest {
    std::string_view action;
    Reply reply;
};

constexpr StandardRequest kRequests[] = {
    {"getDescription", Zorv_reply_getDescription}, {"getCiphers", Zorv_reply_getCiphers},
    {"setCiphers", Zorv_reply_setCiphers},         {"getBusConfig", Zorv_reply_getBusConfig},
    {"setBusConfig", Zorv_reply_setBusConfig},
};

bool from_itself(const Zorv_devinfo_t *device, const Zorv_msg_t *msg)
{
    return std::strncmp(msg->source, device->addr, zorv::detail::kAddrLen + 1) == 0;
}

} // namespace

StandardAsk zorv::detail::standard_ask(const Zorv_devinfo_t *device, const Zorv_msg_t *msg)
{
    if (msg == nullptr || msg->refusal != Zorv_REFUSED_NOTHING || msg->jmsg == nullptr)
        return {};
    if (std::strcmp(msg->msgType, "request") != 0 || from_itself(device, msg) ||
        !Zorv_accept_msg(device, msg->jtargets, msg->cipher_flag, msg->timestamp))
        return {};
    std::string_view action(msg->action);
    if (action == "isAlive") {
        // A device that the asker already heard stays quiet; a query
        // without known answers is answered as before 0.3.
        if (!Zorv_isAliveDevType_match(msg->jmsg, device->devType) ||
            Zorv_isAliveKnown_match(msg->jmsg, device->addr))
            return {};
        return {StandardAsk::kAlive, nullptr};
    }
    for (const StandardRequest &request : kRequests)
        if (action == request.action)
            return {StandardAsk::kReply, request.reply};
    return {};
}

bool Zorv_reply_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                         const Zorv_msg_t *msg)
try {
    StandardAsk ask = zorv::detail::standard_ask(device, msg);
    switch (ask.kind) {
    case StandardAsk::kAlive:
        return Zorv_notify_alive(bus, device);
    case StandardAsk::kReply:
        return ask.reply(bus, device, msg->source);
    case StandardAsk::kNothing:
        break;
    }
    return false;
}
ZORV_BOUNDARY(false)
