// SPDX-License-Identifier: MIT
// send.cpp - composing, signing and sending one message.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include <sys/socket.h>

#include "boundary.hpp"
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

Status write_bus(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                 const char *action, JsonPtr body, Targets targets, WireForm form)
{
    // An unknown cipher has no skeleton: nothing is built or sent.
    SkeletonLease lease(form, device->sendCipher);
    if (lease.skeleton() == nullptr)
        return Status{Zorv_ERR_UNKNOWN_CIPHER, 0, false};

    std::size_t len = 0;
    // Signed and sent in the serializer's own buffer.
    char *text = lease.skeleton()->compose({device, msgType, action, now_seconds()}, targets,
                                           std::move(body), &len);
    if (!compute_signature(bus, text, device->sendCipher))
        return Status{Zorv_ERR_NO_KEY, 0, false};

    // A datagram is sent whole or not at all, so there is no partial write.
    if (sendto(bus->sfd, text, len, 0, reinterpret_cast<const sockaddr *>(&bus->addr),
               bus->addrlen) < 0) {
        int err = errno;
        int code = err == EMSGSIZE ? Zorv_ERR_TOO_LARGE : Zorv_ERR_SEND;
        log_coded(Zorv_LOG_ERR, code, "Error while sending message: %s\n", error_text(err));
        return logged_failure(code, err);
    }
    return {};
}

} // namespace zorv::detail

bool Zorv_write_busv(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, const char *const *targets)
try {
    zorv::detail::JsonPtr body(jbody);
    return zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                   zorv::detail::Targets(targets), zorv::detail::kFormOfBusv)
        .ok();
}
ZORV_BOUNDARY(false)

bool Zorv_write_busl(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, ...)
try {
    zorv::detail::JsonPtr body(jbody);
    va_list ap;
    va_start(ap, jbody);
    bool sent = zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                        zorv::detail::Targets(&ap), zorv::detail::kFormOfBusl)
                    .ok();
    va_end(ap);
    return sent;
}
ZORV_BOUNDARY(false)

namespace {

zorv::detail::Status send_checked(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                  const char *msgType, const char *action,
                                  zorv::detail::JsonPtr body, const char *const *targets)
{
    if (bus == nullptr || device == nullptr || msgType == nullptr || action == nullptr)
        return zorv::detail::Status{Zorv_ERR_INVALID, 0, false};
    static const char *const kEveryDevice[] = {nullptr};
    try {
        return zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                       zorv::detail::Targets(targets ? targets : kEveryDevice),
                                       zorv::detail::kFormOfBusv);
    } catch (const std::bad_alloc &) {
        return zorv::detail::Status{Zorv_ERR_NO_MEMORY, ENOMEM, false};
    }
}

} // namespace

int Zorv_send(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
              const char *action, json_object *jbody, const char *const *targets, int *sys_errno)
try {
    zorv::detail::Status s =
        send_checked(bus, device, msgType, action, zorv::detail::JsonPtr(jbody), targets);
    // The failures that the senders of 0.1 keep silent are told here.
    if (!s.ok() && !s.logged)
        zorv::detail::log_coded(Zorv_LOG_ERR, s.code, "%s\n", Zorv_strerror(s.code));
    if (sys_errno != nullptr)
        *sys_errno = s.sys_errno;
    return s.code;
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))
