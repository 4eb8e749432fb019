// SPDX-License-Identifier: MIT
// replies.cpp - the alive notification, the goodbye and the standard
// replies, each built in one place for its bool form and its coded form.
#include <cstdlib>
#include <cstring>
#include <new>

#include <netdb.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "send.hpp"
#include "standard_request.hpp"

namespace zorv::detail {

namespace {

// Sent as Zorv_write_busl sends it: "targets" first, to target alone, or
// to every device when target is NULL.
Status send_reply(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                  const char *action, JsonPtr body, const char *target)
{
    // With target NULL the first element already ends the list, so no address is given and the
    // message goes to every device. The array lives in this frame, which is enough because
    // write_bus has sent the message by the time it returns.
    const char *const list[] = {target, nullptr};
    return write_bus(bus, device, msgType, action, std::move(body), Targets(list), kFormOfBusl);
}

// A NULL value leaves the key out of the body, while an empty string is still written, as "". The
// key is given the copy that json_object_new_string makes, so value stays the caller's.
void add_optional_string(json_object *body, const char *key, const char *value)
{
    if (value != nullptr)
        json_object_object_add(body, key, json_object_new_string(value));
}

// NULL leaves the key out, but a list holding nothing besides its end mark is written as [].
// release() is needed because json_object_object_add takes over the one reference that
// string_array returned; keeping it in the JsonPtr too would free the array twice.
void add_optional_list(json_object *body, const char *key, const char *const *list)
{
    if (list != nullptr)
        json_object_object_add(body, key, string_array(list).release());
}

// Returns a new array on each call, owned by the caller. ciphers needs two of them: each
// json_object_object_add takes over a reference, so one array shared by both keys would be freed
// once too often.
json_object *none_only()
{
    static const char *const none[] = {kCipherNone, nullptr};
    return string_array(none).release();
}

// Common to the alive notification and the goodbye, which differ in the timeout alone. The NULL
// target sends either of them to every device.
Status alive_with(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, int64_t timeout)
{
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "timeout", json_object_new_int64(timeout));
    return send_reply(bus, device, "notify", "alive", std::move(body), nullptr);
}

// The description fields that are set, in the order of the reply.
JsonPtr description_body(const Zorv_devinfo_t *device)
{
    JsonPtr body(json_object_new_object());
    add_optional_string(body.get(), "vendorId", device->vendorId);
    add_optional_string(body.get(), "productId", device->productId);
    add_optional_string(body.get(), "version", device->version);
    // The parent is sent when it is exactly kAddrLen bytes long; one of another length, such as an
    // empty string, is left out without an error. The NULL test has to come first, since strlen
    // may not be given NULL.
    if (device->parent != nullptr && std::strlen(device->parent) == kAddrLen)
        add_optional_string(body.get(), "parent", device->parent);
    add_optional_string(body.get(), "url", device->url);
    add_optional_list(body.get(), "unsupportedMethods", device->unsupportedMethods);
    add_optional_list(body.get(), "unsupportedNotifications", device->unsupportedNotifications);
    return body;
}

Status description(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *target)
{
    return send_reply(bus, device, "reply", "getDescription", description_body(device), target);
}

Status ciphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *target)
{
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "supportedCiphers", none_only());
    json_object_object_add(body.get(), "enabledCiphers", none_only());
    return send_reply(bus, device, "reply", "getCiphers", std::move(body), target);
}

Status set_ciphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *target)
{
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "ciphers", none_only());
    return send_reply(bus, device, "reply", "setCiphers", std::move(body), target);
}

// Builds the reply from the socket address kept in bus, so the body states the address in use.
// getnameinfo handles the address family through addrlen, which must therefore match what addr
// holds. The action is a parameter because the get and the set request are answered with the same
// body.
Status bus_config(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *action,
                  const char *target)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid a name lookup, which could block, and make service a string of
    // digits. Without NI_NUMERICSERV a well-known port could come back as a name such as "http",
    // which strtoll below would turn into 0.
    int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&bus->addr), bus->addrlen, host,
                         sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    // getnameinfo returns its own error codes, which gai_strerror explains and strerror does not.
    // The cause is logged here, and the status is marked as logged so that coded does not report
    // it a second time.
    if (rc != 0) {
        log_line("getnameinfo: %s\n", gai_strerror(rc));
        return logged_failure(Zorv_ERR_ADDRESS);
    }
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "busAddr", json_object_new_string(host));
    // The port goes out as a JSON number: the text "8080" becomes 8080, without quotes.
    json_object_object_add(body.get(), "busPort",
                           json_object_new_int64(std::strtoll(service, nullptr, 10)));
    json_object_object_add(body.get(), "hops", json_object_new_int64(bus->hops));
    return send_reply(bus, device, "reply", action, std::move(body), target);
}

Status get_bus_config(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *target)
{
    return bus_config(bus, device, "getBusConfig", target);
}

Status set_bus_config(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *target)
{
    return bus_config(bus, device, "setBusConfig", target);
}

struct StandardRequest {
    std::string_view action;
    Reply reply;
};

// The one list of the actions answered here. A new standard reply needs a function with the
// signature of Reply and a row in this table; standard_reply and Zorv_reply then find it.
constexpr StandardRequest kRequests[] = {
    {"getDescription", description},  {"getCiphers", ciphers},          {"setCiphers", set_ciphers},
    {"getBusConfig", get_bus_config}, {"setBusConfig", set_bus_config},
};

// A coded call that may allocate: no exception leaves the library.
template <typename Call>
Status guarded(Call call)
{
    // Memory running out becomes a status not yet logged, so that coded can log it and pass ENOMEM
    // on to the caller. Any other exception travels on to the function try block of the public
    // call.
    try {
        return call();
    } catch (const std::bad_alloc &) {
        return Status{Zorv_ERR_NO_MEMORY, ENOMEM, false};
    }
}

} // namespace

// Compares the whole name, case included, so "getciphers" finds nothing. The result is NULL for an
// action outside the table, and callers must test it before they call it.
Reply standard_reply(std::string_view action) noexcept
{
    for (const StandardRequest &request : kRequests)
        if (action == request.action)
            return request.reply;
    return nullptr;
}

// An alivemax of 30 announces a timeout of 60. An alivemax of 0 would announce 0, which is the
// same message as send_goodbye sends.
Status send_alive(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
{
    // In 64 bits: twice the largest alivemax does not wrap to a small value.
    return alive_with(bus, device, int64_t{2} * device->alivemax);
}

// The description is built first because its serialized length decides the form of the message:
// longer than kDescribedAliveRoom, and the plain alive goes out instead. Either way the message is
// addressed to every device.
Status send_alive_described(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
{
    JsonPtr described = description_body(device);
    // A description that would make the answer too long for one frame of
    // the bus stays out: a lost fragment would lose the alive answer with
    // it, and the asker asks for the description on its own.
    if (std::strlen(json_object_to_json_string_ext(described.get(), JSON_C_TO_STRING_PLAIN)) >
        kDescribedAliveRoom)
        return send_alive(bus, device);
    JsonPtr body(json_object_new_object());
    // The same value as in send_alive, computed here again because this body holds a second key; a
    // change to one must be made in both.
    json_object_object_add(body.get(), "timeout",
                           json_object_new_int64(int64_t{2} * device->alivemax));
    json_object_object_add(body.get(), "description", described.release());
    return send_reply(bus, device, "notify", "alive", std::move(body), nullptr);
}

// A goodbye is an alive notification whose timeout is 0.
Status send_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
{
    return alive_with(bus, device, 0);
}

// Turns a Status into the result of the coded calls. A failure is logged here unless the place
// where it arose did so already, which gives one log line per failure. sys_errno may be NULL;
// otherwise it is written on success too, replacing whatever the caller had there.
int coded(const Status &s, int *sys_errno)
{
    if (!s.ok() && !s.logged)
        log_coded(Zorv_LOG_ERR, s.code, "%s\n", Zorv_strerror(s.code));
    if (sys_errno != nullptr)
        *sys_errno = s.sys_errno;
    return s.code;
}

} // namespace zorv::detail

using zorv::detail::coded;
using zorv::detail::guarded;
using zorv::detail::Status;

// The bool form does not pass through coded, so a failure that was not logged where it arose stays
// silent. bus and device are used without a check and must not be NULL.
bool Zorv_notify_alive(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
try {
    return zorv::detail::send_alive(bus, device).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_notify_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
try {
    return zorv::detail::send_goodbye(bus, device).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_reply_getDescription(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                               const char *target)
try {
    return zorv::detail::description(bus, device, target).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_reply_getCiphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                           const char *target)
try {
    return zorv::detail::ciphers(bus, device, target).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_reply_setCiphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                           const char *target)
try {
    return zorv::detail::set_ciphers(bus, device, target).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_reply_getBusConfig(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             const char *target)
try {
    return zorv::detail::get_bus_config(bus, device, target).ok();
}
ZORV_BOUNDARY(false)

bool Zorv_reply_setBusConfig(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             const char *target)
try {
    return zorv::detail::set_bus_config(bus, device, target).ok();
}
ZORV_BOUNDARY(false)

int Zorv_announce(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, int *sys_errno)
try {
    // Tested before guarded runs, since send_alive reads device->alivemax straight away.
    if (bus == nullptr || device == nullptr)
        return coded(Status{Zorv_ERR_INVALID, 0, false}, sys_errno);
    return coded(guarded([&] { return zorv::detail::send_alive(bus, device); }), sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int Zorv_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, int *sys_errno)
try {
    if (bus == nullptr || device == nullptr)
        return coded(Status{Zorv_ERR_INVALID, 0, false}, sys_errno);
    return coded(guarded([&] { return zorv::detail::send_goodbye(bus, device); }), sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int Zorv_reply(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *action,
               const char *target, int *sys_errno)
try {
    // The test of action comes first because a string_view must not be made from a NULL pointer. A
    // NULL action and an unknown one thus both end as Zorv_ERR_INVALID, while a NULL target is
    // accepted and means every device.
    zorv::detail::Reply reply = action != nullptr ? zorv::detail::standard_reply(action) : nullptr;
    if (bus == nullptr || device == nullptr || reply == nullptr)
        return coded(Status{Zorv_ERR_INVALID, 0, false}, sys_errno);
    return coded(guarded([&] { return reply(bus, device, target); }), sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))
