// SPDX-License-Identifier: MIT
// datagram_budget.cpp - a message against the datagrams of its link.
#include "datagram_budget.hpp"

#include <optional>

#include "common.hpp"
#include "host_network.hpp"

namespace zorvtool {

namespace {

void add_string(json_object *obj, const char *key, std::string_view value)
{
    // json_object_object_add takes over the reference, so the wrapper must release it; otherwise
    // both would free the same value.
    json_object_object_add(obj, key, zorv::Json::string(value).release());
}

void add_strings(json_object *obj, const char *key, const std::vector<std::string> &values)
{
    zorv::Json array = zorv::Json::array();
    for (const std::string &v : values)
        json_object_array_add(array.get(), zorv::Json::string(v).release());
    json_object_object_add(obj, key, array.release());
}

} // namespace

// Builds the whole message and measures its compact text, so escapes and multi-byte characters
// count as the bytes they take. Nothing is sent.
std::size_t message_size(const zorv::Device &from, const std::string &msgType,
                         const std::string &action, json_object *body,
                         const std::vector<std::string> &targets, bool signed_message)
{
    // The header as the library writes it, with a signature's 64 digits
    // and a time stamp of this era's ten.
    zorv::Json header = zorv::Json::object();
    add_string(header.get(), "version", "0.4");
    add_string(header.get(), "source", from.addr());
    add_strings(header.get(), "targets", targets);
    add_string(header.get(), "devType", from.config().devType);
    add_string(header.get(), "msgType", msgType);
    add_string(header.get(), "action", action);
    add_string(header.get(), "cipher", signed_message ? "hmac-sha256" : "none");
    add_string(header.get(), "signature", signed_message ? std::string(64, '0') : "");
    json_object_object_add(header.get(), "timestamp", json_object_new_int64(1767225600));
    zorv::Json message = zorv::Json::object();
    json_object_object_add(message.get(), "header", header.release());
    // The message will own its body and drop it at the end, so the caller's object gets an extra
    // reference first and stays valid. A null body is counted as {}.
    json_object_object_add(message.get(), "body",
                           body != nullptr ? json_object_get(body) : json_object_new_object());
    return std::string_view(json_object_to_json_string_ext(message.get(), kJsonFlags)).size();
}

zorv::Json description_body(const zorv::Device &device)
{
    const zorv::DeviceConfig &c = device.config();
    zorv::Json body = zorv::Json::object();
    // The pairs hold pointers to the optional fields, so no string is copied: *value is the
    // optional, **value its text. A field that was set to an empty string is still written.
    for (const auto &[key, value] :
         {std::pair{"vendorId", &c.vendorId}, std::pair{"productId", &c.productId},
          std::pair{"version", &c.version}, std::pair{"parent", &c.parent},
          std::pair{"url", &c.url}})
        if (*value)
            add_string(body.get(), key, **value);
    // A list that was given but is empty is written as [], unlike one that was not given.
    if (c.unsupportedMethods)
        add_strings(body.get(), "unsupportedMethods", *c.unsupportedMethods);
    if (c.unsupportedNotifications)
        add_strings(body.get(), "unsupportedNotifications", *c.unsupportedNotifications);
    return body;
}

// Gives advice only: when the group, the interface or its MTU cannot be found out, it returns
// without a word.
void check_datagram_budget(const BusOptions &options, std::size_t size, const std::string &what)
{
    std::optional<GroupAddress> g = parse_group(options.group);
    if (!g)
        return;
    const char *family = g->family == AF_INET6 ? "IPv6" : "IPv4";
    // What no datagram holds, the library refuses with the sizes.
    if (size > largest_payload(g->family))
        return;
    std::string iface = options.interface;
    if (iface.empty()) {
        std::string error;
        // A failed route lookup leaves iface empty, which ends the check below; its error text is
        // not shown.
        if (std::optional<unsigned> oif = route_interface(*g, &error))
            iface = interface_name(*oif);
    }
    std::optional<InterfaceState> s = iface.empty() ? std::nullopt : interface_state(iface);
    if (!s || s->mtu <= 0)
        return;
    std::size_t room = unfragmented_payload(s->mtu, g->family);
    // A message that fills the room exactly still fits: with room for 1472 bytes, 1472 passes and
    // 1473 brings the warning.
    if (size > room && !options.quiet)
        warn(what + " is " + std::to_string(size) + " bytes, more than the " +
             std::to_string(room) + " that one " + family + " datagram holds on " + iface +
             " (MTU " + std::to_string(s->mtu) +
             "): it goes out in IP fragments, and a lost fragment loses the message");
}

} // namespace zorvtool
