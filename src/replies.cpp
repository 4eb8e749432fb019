// SPDX-License-Identifier: MIT
// replies.cpp - the alive notification and the standard replies.
#include <cstdlib>
#include <cstring>

#include <netdb.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "send.hpp"

namespace {

using zorv::detail::JsonPtr;

bool send_reply(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *action,
                JsonPtr body, const char *target)
{
    return Zorv_write_busl(bus, device, "reply", action, body.release(), target,
                           static_cast<const char *>(nullptr));
}

void add_optional_string(json_object *body, const char *key, const char *value)
{
    if (value != nullptr)
        json_object_object_add(body, key, json_object_new_string(value));
}

void add_optional_list(json_object *body, const char *key, const char *const *list)
{
    if (list != nullptr)
        json_object_object_add(body, key, zorv::detail::string_array(list).release());
}

json_object *none_only()
{
    static const char *const none[] = {zorv::detail::kCipherNone, nullptr};
    return zorv::detail::string_array(none).release();
}

bool reply_bus_config(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *action,
                      const char *target)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&bus->addr), bus->addrlen, host,
                         sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        zorv::detail::log_line("getnameinfo: %s\n", gai_strerror(rc));
        return false;
    }
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "busAddr", json_object_new_string(host));
    json_object_object_add(body.get(), "busPort",
                           json_object_new_int64(std::strtoll(service, nullptr, 10)));
    json_object_object_add(body.get(), "hops", json_object_new_int64(bus->hops));
    return send_reply(bus, device, action, std::move(body), target);
}

} // namespace

bool Zorv_notify_alive(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
try {
    // In 64 bits: twice the largest alivemax does not wrap to a small value.
    int64_t timeout = int64_t{2} * device->alivemax;
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "timeout", json_object_new_int64(timeout));
    return Zorv_write_busl(bus, device, "notify", "alive", body.release(),
                           static_cast<const char *>(nullptr));
}
ZORV_BOUNDARY(false)

bool Zorv_reply_getDescription(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                               const char *target)
try {
    JsonPtr body(json_object_new_object());
    add_optional_string(body.get(), "vendorId", device->vendorId);
    add_optional_string(body.get(), "productId", device->productId);
    add_optional_string(body.get(), "version", device->version);
    if (device->parent != nullptr && std::strlen(device->parent) == zorv::detail::kAddrLen)
        add_optional_string(body.get(), "parent", device->parent);
    add_optional_string(body.get(), "url", device->url);
    add_optional_list(body.get(), "unsupportedMethods", device->unsupportedMethods);
    add_optional_list(body.get(), "unsupportedNotifications", device->unsupportedNotifications);
    return send_reply(bus, device, "getDescription", std::move(body), target);
}
ZORV_BOUNDARY(false)

bool Zorv_reply_getCiphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                           const char *target)
try {
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "supportedCiphers", none_only());
    json_object_object_add(body.get(), "enabledCiphers", none_only());
    return send_reply(bus, device, "getCiphers", std::move(body), target);
}
ZORV_BOUNDARY(false)

bool Zorv_reply_setCiphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                           const char *target)
try {
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "ciphers", none_only());
    return send_reply(bus, device, "setCiphers", std::move(body), target);
}
ZORV_BOUNDARY(false)

bool Zorv_reply_getBusConfig(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             const char *target)
try {
    return reply_bus_config(bus, device, "getBusConfig", target);
}
ZORV_BOUNDARY(false)

bool Zorv_reply_setBusConfig(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             const char *target)
try {
    return reply_bus_config(bus, device, "setBusConfig", target);
}
ZORV_BOUNDARY(false)
