// SPDX-License-Identifier: MIT
// payloads.cpp - payloads to and from the broker.
#include "payloads.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <json-c/linkhash.h>
#include <netdb.h>

#include "topics.hpp"
#include "common.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// Gives nullptr for an absent key, for a key whose value is JSON null (json-c stores that as a
// null pointer), and also when obj is null or no object, since json_object_object_get_ex then
// fails. Callers lean on this: parse_federated looks up "header" before it has checked the
// payload's type. So "targets": null counts as no targets, and "msgType": null fails like a
// missing one.
json_object *member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    return json_object_object_get_ex(obj, key, &value) ? value : nullptr;
}

std::string_view string_view_of(json_object *s)
{
    return {json_object_get_string(s), static_cast<std::size_t>(json_object_get_string_len(s))};
}

// A required string of 1..limit bytes without NUL.
bool name_field(json_object *obj, const char *key, std::size_t limit, std::string *out,
                std::string *why)
{
    json_object *v = member(obj, key);
    if (v == nullptr || !json_object_is_type(v, json_type_string)) {
        *why = std::string("\"") + key + "\" must be a string";
        return false;
    }
    // The limit counts bytes, not characters: a name of three two-byte UTF-8 letters counts as
    // six.
    std::string_view s = string_view_of(v);
    if (s.empty() || s.size() > limit || s.find('\0') != std::string_view::npos) {
        *why = std::string("\"") + key + "\" must have 1 to " + std::to_string(limit) +
               " bytes and no NUL";
        return false;
    }
    *out = s;
    return true;
}

// Tests the length and the absence of NUL, nothing else: which characters the address is made of
// is not looked at.
bool address_ok(std::string_view s)
{
    return s.size() == Zorv_ADDR_LEN && s.find('\0') == std::string_view::npos;
}

// An optional array of addresses.
bool targets_field(json_object *obj, std::vector<std::string> *out, std::string *why)
{
    // On failure out may already hold the elements before the bad one; the callers then drop the
    // whole result, so nothing is undone here.
    json_object *v = member(obj, "targets");
    if (v == nullptr)
        return true;
    if (!json_object_is_type(v, json_type_array)) {
        *why = "\"targets\" must be an array of addresses";
        return false;
    }
    std::size_t n = json_object_array_length(v);
    // Checked before the loop, so that an overlong list is refused without copying any of it.
    if (n > kMaxTargets) {
        *why = "\"targets\" holds at most " + std::to_string(kMaxTargets) + " addresses";
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        json_object *t = json_object_array_get_idx(v, i);
        // The type test comes first because string_view_of needs a string. A null element fails it
        // too, as json-c gives null its own type.
        if (!json_object_is_type(t, json_type_string) || !address_ok(string_view_of(t))) {
            *why = "\"targets\" element " + std::to_string(i) + " is not a 36-byte address";
            return false;
        }
        out->emplace_back(string_view_of(t));
    }
    return true;
}

// An optional object body, shared out of the parsed payload.
bool body_field(json_object *obj, zorv::Json *out, std::string *why)
{
    json_object *v = member(obj, "body");
    if (v == nullptr)
        return true;
    if (!json_object_is_type(v, json_type_object)) {
        *why = "\"body\" must be an object";
        return false;
    }
    *out = zorv::Json::share(v);
    return true;
}

// obj must already be known to be an object, because the foreach macro walks its table without
// testing the type; parse_send checks that first. An empty object passes, and it is name_field
// that then reports what is missing.
bool only_members(json_object *obj, std::initializer_list<std::string_view> allowed,
                  std::string *why)
{
    json_object_object_foreach(obj, key, value)
    {
        (void)value;
        bool known = false;
        for (std::string_view a : allowed)
            known = known || a == key;
        if (!known) {
            *why = "unknown member " + json_quote(key);
            return false;
        }
    }
    return true;
}

} // namespace

Peer peer_of(const sockaddr_storage &addr, socklen_t len)
{
    Peer p;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    // The numeric flags keep getnameinfo from asking a name server, which could stall the caller,
    // and make serv plain digits for strtol. With a length of 0 or on failure the Peer goes back
    // as it was constructed.
    if (len > 0 && getnameinfo(reinterpret_cast<const sockaddr *>(&addr), len, host, sizeof host,
                               serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        p.address = host;
        p.port = static_cast<int>(std::strtol(serv, nullptr, 10));
    }
    return p;
}

std::optional<zorv::Json> parse_bounded(std::string_view text, std::size_t max_size, int depth,
                                        std::string *why)
{
    // Measured before the tokener is made, so that an oversized payload costs no parsing.
    if (text.size() > max_size) {
        *why = "payload of " + std::to_string(text.size()) + " bytes, more than " +
               std::to_string(max_size);
        return std::nullopt;
    }
    // json-c's depth counts one more than the containers it lets through.
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new_ex(depth + 1),
                                                                json_tokener_free);
    // The + 1 above makes a depth of 2 a tokener of 3, which takes [[1]] and refuses [[[1]]].
    if (!tok) {
        *why = "out of memory";
        return std::nullopt;
    }
    zorv::Json value = zorv::Json::adopt(zorv::detail::parse_strict(tok.get(), text));
    // Success is judged by the tokener's error and not by the value: json-c returns a null pointer
    // for the valid text null as well as for a failure. A caller that wants an object must
    // therefore test the type itself, as both parsers below do.
    json_tokener_error err = json_tokener_get_error(tok.get());
    // The tokener would accept more input, as after {"a":1 without its brace. Since text is the
    // whole payload, that is an error here, and it gets its own wording because json-c does not
    // count it as a failure.
    if (err == json_tokener_continue) {
        *why = "not JSON: unexpected end of data";
        return std::nullopt;
    }
    if (err != json_tokener_success) {
        *why = std::string("not JSON: ") + json_tokener_error_desc(err);
        if (err == json_tokener_error_depth)
            *why += " (at most " + std::to_string(depth) + " nested levels)";
        return std::nullopt;
    }
    // Parsing ends with the first complete value, so the rest is looked through here: a closing
    // newline passes, while the x in {} x is refused.
    for (std::size_t i = json_tokener_get_parse_end(tok.get()); i < text.size(); ++i)
        if (std::strchr(" \t\r\n", text[i]) == nullptr) {
            *why = "not JSON: text after the value";
            return std::nullopt;
        }
    // What goes out again, to the bus or to MQTT, is standard JSON.
    Zorv_json_standardize(value.get());
    return value;
}

std::optional<Outgoing> parse_send(std::string_view payload, std::string *why)
{
    auto parsed = parse_bounded(payload, kMaxSendPayload, kMaxSendDepth, why);
    if (!parsed)
        return std::nullopt;
    json_object *obj = parsed->get();
    if (!json_object_is_type(obj, json_type_object)) {
        *why = "the payload must be a JSON object";
        return std::nullopt;
    }
    Outgoing out;
    // The chain stops at the first check that fails, so why tells of that one alone. Unknown
    // members are looked for first: a misspelt "target" is reported instead of passing for an
    // absent optional "targets".
    if (!only_members(obj, {"msgType", "action", "targets", "body"}, why) ||
        !name_field(obj, "msgType", kMaxTopicName, &out.msgType, why) ||
        !name_field(obj, "action", kMaxTopicName, &out.action, why) ||
        !targets_field(obj, &out.targets, why) || !body_field(obj, &out.body, why))
        return std::nullopt;
    return out;
}

std::optional<Federated> parse_federated(std::string_view payload, std::string *why)
{
    auto parsed = parse_bounded(payload, kMaxFederatedPayload, kMaxFederatedDepth, why);
    if (!parsed)
        return std::nullopt;
    json_object *obj = parsed->get();
    json_object *header = member(obj, "header");
    // Both types are tested after the lookup, which is harmless on a payload that is no object:
    // header is then null and fails as well.
    if (!json_object_is_type(obj, json_type_object) ||
        !json_object_is_type(header, json_type_object)) {
        *why = "the payload must be an object with a \"header\" object";
        return std::nullopt;
    }
    Federated f;
    // Reads the layout that message_payload writes: site and body at the top, the rest in the
    // header. Unlike parse_send it does not refuse unknown members, so the version, cipher and
    // signature found in such a header are passed over.
    if (!name_field(obj, "site", kMaxTopicName, &f.site, why) ||
        !name_field(header, "source", Zorv_ADDR_LEN, &f.source, why) ||
        !name_field(header, "devType", kMaxTopicName, &f.devType, why) ||
        !name_field(header, "msgType", kMaxTopicName, &f.message.msgType, why) ||
        !name_field(header, "action", kMaxTopicName, &f.message.action, why) ||
        !targets_field(header, &f.message.targets, why) || !body_field(obj, &f.message.body, why))
        return std::nullopt;
    // name_field only set an upper bound on the source; this demands the exact length, so one of
    // 35 bytes gets past the first check and stops here.
    if (!address_ok(f.source)) {
        *why = "\"source\" is not a 36-byte address";
        return std::nullopt;
    }
    json_object *ts = member(header, "timestamp");
    // A timestamp that is missing or no integer is not an error: the field keeps its initial
    // value. The same holds for federatedAt below.
    if (ts != nullptr && json_object_is_type(ts, json_type_int))
        f.timestamp = json_object_get_int64(ts);
    json_object *at = member(obj, "federatedAt");
    if (at != nullptr && json_object_is_type(at, json_type_int))
        f.federated_at = json_object_get_int64(at);
    // Where the message came from on its own bus: only compared with the
    // senders of this bus, never sent anywhere.
    json_object *sender = member(obj, "sender");
    json_object *address = sender != nullptr ? member(sender, "address") : nullptr;
    json_object *port = sender != nullptr ? member(sender, "port") : nullptr;
    // Address and port are taken together or not at all, so f.sender never mixes a received half
    // with a default one. A sender that is no object yields null for both and is ignored.
    if (address != nullptr && json_object_is_type(address, json_type_string) && port != nullptr &&
        json_object_is_type(port, json_type_int)) {
        f.sender.address = json_object_get_string(address);
        f.sender.port = json_object_get_int(port);
    }
    return f;
}

std::string message_payload(const Zorv_view_t &view, const Peer &sender, const std::string &site)
{
    // The verified header fields and the body's text as it came: the
    // datagram is read without a tree, and none is built to write it.
    std::string out;
    // A first guess at the size that saves reallocations; the string still grows when names or
    // quoting need more.
    out.reserve(view.length + 160);
    out += "{\"site\":";
    out += json_quote(site);
    out += ",\"header\":{\"version\":";
    out += json_quote(view.version);
    out += ",\"source\":";
    out += json_quote(view.source);
    out += ",\"targets\":";
    // The targets are appended unquoted because the view holds them as JSON array text already;
    // without any, an empty array keeps the member present.
    out.append(view.targets != nullptr ? std::string_view(view.targets, view.targets_length)
                                       : std::string_view("[]"));
    // The first entry spells out std::pair because the type of the list is deduced from it; the
    // bare braces after it are converted to that type. Each key brings its own leading comma,
    // which works because targets always comes before.
    for (auto [key, value] : {std::pair{",\"devType\":", view.devType},
                              {",\"msgType\":", view.msgType},
                              {",\"action\":", view.action},
                              {",\"cipher\":", view.cipher},
                              {",\"signature\":", view.signature}}) {
        out += key;
        out += json_quote(value);
    }
    // Zero stands for no timestamp, and the member is left out; parse_federated accepts a header
    // without it.
    if (view.timestamp != 0) {
        out += ",\"timestamp\":";
        out += std::to_string(view.timestamp);
    }
    // Closes the header only: body and sender are its siblings, and the two braces at the end
    // close sender and the payload.
    out += '}';
    if (view.body != nullptr) {
        out += ",\"body\":";
        out.append(view.body, view.body_length);
    }
    out += ",\"sender\":{\"address\":";
    out += json_quote(sender.address);
    out += ",\"port\":";
    out += std::to_string(sender.port);
    out += "}}";
    // A source, a type or a body may hold bytes that are not UTF-8.
    if ((view.flags & Zorv_VIEW_NOT_UTF8) == 0)
        return out;
    return utf8_json(std::move(out));
}

std::string message_payload(json_object *jmsg, const Peer &sender, const std::string &site)
{
    // The received header and body are written as they are, into the one
    // text: no tree of the payload is built.
    std::size_t len = 0;
    // The text belongs to the header object and stays valid until that object is serialized again
    // or freed. Serializing the body later does not disturb it, but reuses len, so the header has
    // to be appended before that.
    const char *header =
        json_object_to_json_string_length(member(jmsg, "header"), kJsonFlags, &len);
    std::string out;
    out.reserve(len + 160);
    out += "{\"site\":";
    out += json_quote(site);
    // The topic's levels are %-encoded: the message type and action once
    // more, as they are, so that a subscriber (a Node-RED switch on
    // msg.payload.action) can filter on the real name.
    json_object *head = member(jmsg, "header");
    for (const char *key : {"msgType", "action"}) {
        // A missing header member gives a null v, which is not of string type, so an absent or
        // non-string name is simply not repeated at the top.
        if (json_object *v = member(head, key); json_object_is_type(v, json_type_string)) {
            out += ",\"";
            out += key;
            out += "\":";
            out += json_quote(string_view_of(v));
        }
    }
    out += ",\"header\":";
    out.append(header, len);
    if (json_object *body = member(jmsg, "body")) {
        const char *text = json_object_to_json_string_length(body, kJsonFlags, &len);
        out += ",\"body\":";
        out.append(text, len);
    }
    out += ",\"sender\":{\"address\":";
    out += json_quote(sender.address);
    out += ",\"port\":";
    out += std::to_string(sender.port);
    out += "}}";
    // A source, a type or a body may hold bytes that are not UTF-8.
    return utf8_json(std::move(out));
}

} // namespace zorvtool
