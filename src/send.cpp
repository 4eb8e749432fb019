// SPDX-License-Identifier: MIT
// send.cpp - composing, signing and sending one message.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <sys/socket.h>

#include "send.hpp"
#include "signature.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

JsonPtr string_array(const char *const *list)
{
    JsonPtr array(json_object_new_array());
    for (; *list != nullptr; ++list)
        json_object_array_add(array.get(), json_object_new_string(*list));
    return array;
}

bool write_bus(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
               const char *action, JsonPtr body, Targets targets, WireForm form)
{
    // An unknown cipher has no skeleton: nothing is built or sent.
    SkeletonLease lease(form, device->sendCipher);
    if (lease.skeleton() == nullptr)
        return false;

    std::size_t len = 0;
    // Signed and sent in the serializer's own buffer.
    char *text = lease.skeleton()->compose({device, msgType, action, now_seconds()}, targets,
                                           std::move(body), &len);
    if (!compute_signature(bus, text, device->sendCipher))
        return false;

    // A datagram is sent whole or not at all, so there is no partial write.
    if (sendto(bus->sfd, text, len, 0, reinterpret_cast<const sockaddr *>(&bus->addr),
               bus->addrlen) < 0) {
        log_line("Error while sending message: %s\n", error_text(errno));
        return false;
    }
    return true;
}

} // namespace zorv::detail

bool Zorv_write_busv(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, const char *const *targets)
{
    zorv::detail::JsonPtr body(jbody);
    return zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                   zorv::detail::Targets(targets), zorv::detail::kFormOfBusv);
}

bool Zorv_write_busl(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, ...)
{
    zorv::detail::JsonPtr body(jbody);
    va_list ap;
    va_start(ap, jbody);
    bool sent = zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                        zorv::detail::Targets(&ap), zorv::detail::kFormOfBusl);
    va_end(ap);
    return sent;
}
