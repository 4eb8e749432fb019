// SPDX-License-Identifier: MIT
// convert.cpp - received views as JavaScript objects.
#include "convert.hpp"

#include <array>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "addon_data.hpp"

namespace zorvnode {

namespace {

// The names of enum Zorv_refusal, by code.
constexpr std::array<const char *, 10> kRefusalNames = {
    "NOTHING", "RECEIVE", "JSON",   "STRUCTURE", "VERSION",
    "SOURCE",  "CIPHER",  "NO_KEY", "SIGNATURE", "REPLAY"};

// Bits of the flags argument of the message function.
constexpr uint32_t kRewritten = 1;
// The values are separate bits, so a view that is both rewritten and incomplete gives 3.
constexpr uint32_t kIncomplete = 2;

// For NUL-terminated text. A null pointer becomes undefined, so a missing field differs from an
// empty one in JavaScript.
napi_value text(Napi::Env env, const char *s)
{
    return s != nullptr ? Napi::String::New(env, s) : env.Undefined();
}

// Like text(), but with the length given, so s need not end with a NUL. The JSON is passed on
// unparsed.
napi_value json_text(Napi::Env env, const char *s, std::size_t length)
{
    return s != nullptr ? Napi::String::New(env, s, length) : env.Undefined();
}

napi_value number(Napi::Env env, double value) { return Napi::Number::New(env, value); }

} // namespace

// Remembers only the last text of each field: the sources A, A, B, A make three strings, not two.
// That suits runs from one sender and costs one comparison for each call.
napi_value BatchStrings::get(Napi::Env env, Field field, const char *s)
{
    if (s == nullptr)
        return env.Undefined();
    // The value is tested as well as the text, because a field not used yet has a default text but
    // no handle to return.
    if (value_[field] != nullptr && text_[field] == s)
        return value_[field];
    // Copied rather than pointed to, as the memory behind s may be reused before the next call
    // compares with it.
    text_[field] = s;
    value_[field] = Napi::String::New(env, s);
    return value_[field];
}

// Turns a socket address into text and a port. With a length of 0, or a family other than IPv4 and
// IPv6, the result keeps its null family, which is what callers test.
Address address_of(const sockaddr_storage &addr, socklen_t len)
{
    Address a;
    if (len == 0)
        return a;
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, a.host, sizeof a.host);
        // The port is in network byte order: the bytes 0x1F 0x90 give 8080.
        a.port = ntohs(in->sin_port);
        a.family = "IPv4";
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, a.host, sizeof a.host);
        a.port = ntohs(in6->sin6_port);
        a.family = "IPv6";
    }
    return a;
}

// Also serves for the address of the bus itself, through BusWrap::group.
Napi::Value sender_object(Napi::Env env, const sockaddr_storage &addr, socklen_t len)
{
    Address a = address_of(addr, len);
    if (a.family == nullptr)
        return env.Undefined();
    Napi::Object o = Napi::Object::New(env);
    o.Set("address", Napi::String::New(env, a.host));
    o.Set("port", Napi::Number::New(env, a.port));
    o.Set("family", Napi::String::New(env, a.family));
    return o;
}

// message(version, source, devType, msgType, action, cipher, signature,
//         targetsText, bodyText, timestamp, address, port, family, length,
//         flags, concerns, answered, answerError)
Napi::Value message_object(Napi::Env env, BatchStrings &strings, const Zorv_view_t &view,
                           const Served &served)
{
    Address a = address_of(view.sender, view.senderlen);
    // The library's flags are mapped to the two bits above, so that the JavaScript side depends on
    // these alone and sees no other flag.
    uint32_t flags = ((view.flags & Zorv_VIEW_REWRITTEN) != 0 ? kRewritten : 0) |
                     ((view.flags & Zorv_VIEW_INCOMPLETE) != 0 ? kIncomplete : 0);
    // No text for an empty targets array, the common case.
    bool no_targets = view.targets_count == 0 || view.targets == nullptr;
    // Stays undefined when no served device is concerned, which saves making an empty array for
    // such a message.
    napi_value concerns = env.Undefined();
    if (!served.concerns.empty()) {
        Napi::Array list = Napi::Array::New(env, served.concerns.size());
        for (std::size_t i = 0; i < served.concerns.size(); ++i)
            list.Set(static_cast<uint32_t>(i), Napi::String::New(env, served.concerns[i]));
        concerns = list;
    }
    // Undefined unless an answer failed. A code that the library has no name for still yields a
    // string, so a failure cannot look like success.
    napi_value answer_error = env.Undefined();
    if (served.answer_code != Zorv_OK) {
        const char *name = Zorv_err_name(served.answer_code);
        answer_error = Napi::String::New(env, name != nullptr ? name : "UNKNOWN");
    }
    // The arguments go by position, so their order has to match the list above this function and
    // the JavaScript function that receives them. Empty targets are passed as null, a missing body
    // as undefined.
    return addon_data(env).message.Call({
        strings.get(env, BatchStrings::Version, view.version),
        strings.get(env, BatchStrings::Source, view.source),
        strings.get(env, BatchStrings::DevType, view.devType),
        strings.get(env, BatchStrings::MsgType, view.msgType),
        strings.get(env, BatchStrings::Action, view.action),
        strings.get(env, BatchStrings::Cipher, view.cipher),
        text(env, view.signature),
        no_targets ? env.Null() : json_text(env, view.targets, view.targets_length),
        json_text(env, view.body, view.body_length),
        number(env, static_cast<double>(view.timestamp)),
        strings.get(env, BatchStrings::Host, a.family != nullptr ? a.host : nullptr),
        number(env, a.port),
        text(env, a.family),
        number(env, static_cast<double>(view.length)),
        number(env, flags),
        concerns,
        Napi::Boolean::New(env, served.answered),
        answer_error,
    });
}

// refusal(code, name, reason, errno, address, port, family, length, claimed)
Napi::Value refusal_object(Napi::Env env, const Zorv_view_t &view)
{
    // As in message_object, the family tells whether there is a sender: without one, address and
    // family become undefined and the port is 0.
    Address a = address_of(view.sender, view.senderlen);
    // Guards the table lookup. The ten names cover the codes 0 to 9, so a code of 10 or -1 is
    // reported as UNKNOWN with its number intact.
    bool known = view.refusal >= 0 && static_cast<std::size_t>(view.refusal) < kRefusalNames.size();
    // What the datagram says of itself: shown to name a sender, never
    // trusted.
    return addon_data(env).refusal.Call({
        number(env, view.refusal),
        Napi::String::New(env, known ? kRefusalNames[view.refusal] : "UNKNOWN"),
        Napi::String::New(env, Zorv_refusal_text(view.refusal)),
        number(env, view.sys_errno),
        text(env, a.family != nullptr ? a.host : nullptr),
        number(env, a.port),
        text(env, a.family),
        number(env, static_cast<double>(view.length)),
        text(env, view.claimed[0] != '\0' ? view.claimed : nullptr),
    });
}

} // namespace zorvnode
