// SPDX-License-Identifier: MIT
// send.cpp - building, serializing, signing and sending one message.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <sys/socket.h>

#include "internal.hpp"

namespace zorv {

namespace {

// 64 '0' characters: the value that the signature replaces.
constexpr char kSignaturePlaceholder[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
static_assert(sizeof kSignaturePlaceholder - 1 == kSignatureHexLen);

void add(json_object *obj, const char *key, json_object *value)
{
    json_object_object_add(obj, key, value);
}

void add_string(json_object *obj, const char *key, const char *value)
{
    add(obj, key, json_object_new_string(value));
}

// Adds "cipher" and "signature" for the send cipher; false for an unknown one.
bool add_cipher(json_object *header, uint32_t send_cipher)
{
    switch (send_cipher) {
    case Zorv_CIPHER_NONE:
        add_string(header, "cipher", kCipherNone);
        add_string(header, "signature", "");
        return true;
    case Zorv_CIPHER_HMAC_SHA256:
        add_string(header, "cipher", kCipherHmacSha256);
        add_string(header, "signature", kSignaturePlaceholder);
        return true;
    default:
        return false;
    }
}

JsonPtr build_header(const Zorv_devinfo_t *device, const char *msgType, const char *action,
                     JsonPtr targets, WireForm form)
{
    JsonPtr header(json_object_new_object());
    add_string(header.get(), "version", kVersion);
    if (form.targets_before_source) {
        add(header.get(), "targets", targets.release());
        add_string(header.get(), "source", device->addr);
    } else {
        add_string(header.get(), "source", device->addr);
        add(header.get(), "targets", targets.release());
    }
    add_string(header.get(), "devType", device->devType);
    add_string(header.get(), "msgType", msgType);
    add_string(header.get(), "action", action);
    if (!add_cipher(header.get(), device->sendCipher))
        return nullptr;
    add(header.get(), "timestamp", json_object_new_int64(now_seconds()));
    return header;
}

JsonPtr targets_from_list(va_list ap)
{
    JsonPtr array(json_object_new_array());
    while (const char *target = va_arg(ap, const char *))
        json_object_array_add(array.get(), json_object_new_string(target));
    return array;
}

} // namespace

JsonPtr string_array(const char *const *list)
{
    JsonPtr array(json_object_new_array());
    for (; *list != nullptr; ++list)
        json_object_array_add(array.get(), json_object_new_string(*list));
    return array;
}

bool write_bus(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
               const char *action, JsonPtr body, JsonPtr targets, WireForm form)
{
    JsonPtr header = build_header(device, msgType, action, std::move(targets), form);
    if (!header)
        return false;

    JsonPtr msg(json_object_new_object());
    add(msg.get(), "header", header.release());
    if (body)
        add(msg.get(), "body", body.release());

    std::size_t len = 0;
    // The serializer's own buffer, held by msg: signed and sent in place.
    char *text = const_cast<char *>(
        json_object_to_json_string_length(msg.get(), form.serializer_flags, &len));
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

} // namespace zorv

bool Zorv_write_busv(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, const char *const *targets)
{
    zorv::JsonPtr body(jbody);
    return zorv::write_bus(bus, device, msgType, action, std::move(body),
                           zorv::string_array(targets), zorv::kFormOfBusv);
}

bool Zorv_write_busl(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, ...)
{
    zorv::JsonPtr body(jbody);
    va_list ap;
    va_start(ap, jbody);
    zorv::JsonPtr targets = zorv::targets_from_list(ap);
    va_end(ap);
    return zorv::write_bus(bus, device, msgType, action, std::move(body), std::move(targets),
                           zorv::kFormOfBusl);
}
