// SPDX-License-Identifier: MIT
// reply_standard.cpp - the one dispatch of the standard requests.
#include <cstring>
#include <string_view>

#include "internal.hpp"

namespace {

using Reply = bool (*)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *);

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

bool Zorv_reply_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                         const Zorv_msg_t *msg)
{
    if (msg == nullptr || msg->refusal != Zorv_REFUSED_NOTHING || msg->jmsg == nullptr)
        return false;
    if (std::strcmp(msg->msgType, "request") != 0 || from_itself(device, msg) ||
        !Zorv_accept_msg(device, msg->jtargets, msg->cipher_flag, msg->timestamp))
        return false;
    std::string_view action(msg->action);
    if (action == "isAlive")
        return Zorv_isAliveDevType_match(msg->jmsg, device->devType) &&
               Zorv_notify_alive(bus, device);
    for (const StandardRequest &request : kRequests)
        if (action == request.action)
            return request.reply(bus, device, msg->source);
    return false;
}
