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

Napi::Value text_or_undefined(Napi::Env env, const char *s)
{
    return s != nullptr ? Napi::String::New(env, s) : env.Undefined();
}

Napi::Value parse_json(Napi::Env env, const char *text, std::size_t length)
{
    Napi::String s = Napi::String::New(env, text, length);
    return addon_data(env).parse.Call({s});
}

// An empty targets array is the common case: no parse for it.
Napi::Value targets_value(Napi::Env env, const Zorv_view_t &view)
{
    if (view.targets_count == 0 || view.targets == nullptr)
        return Napi::Array::New(env, 0);
    return parse_json(env, view.targets, view.targets_length);
}

} // namespace

Napi::Value sender_object(Napi::Env env, const sockaddr_storage &addr, socklen_t len)
{
    if (len == 0)
        return env.Undefined();
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    const char *family = "IPv4";
    if (addr.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        family = "IPv6";
    }
    Napi::Object o = Napi::Object::New(env);
    o.Set("address", Napi::String::New(env, host));
    o.Set("port", Napi::Number::New(env, port));
    o.Set("family", Napi::String::New(env, family));
    return o;
}

Napi::Object message_object(Napi::Env env, const Zorv_view_t &view, const Served &served)
{
    Napi::Object m = Napi::Object::New(env);
    m.Set("accepted", Napi::Boolean::New(env, true));
    m.Set("version", text_or_undefined(env, view.version));
    m.Set("source", text_or_undefined(env, view.source));
    m.Set("devType", text_or_undefined(env, view.devType));
    m.Set("msgType", text_or_undefined(env, view.msgType));
    m.Set("action", text_or_undefined(env, view.action));
    m.Set("cipher", text_or_undefined(env, view.cipher));
    m.Set("signature", text_or_undefined(env, view.signature));
    // A rewrite that did not fit lost the targets and body: never the case
    // with the room that the bus reads into, but said rather than guessed.
    bool incomplete = (view.flags & Zorv_VIEW_INCOMPLETE) != 0;
    m.Set("targets", incomplete ? env.Null() : targets_value(env, view));
    m.Set("body",
          view.body != nullptr ? parse_json(env, view.body, view.body_length) : env.Undefined());
    m.Set("timestamp", Napi::Number::New(env, static_cast<double>(view.timestamp)));
    m.Set("sender", sender_object(env, view.sender, view.senderlen));
    m.Set("length", Napi::Number::New(env, static_cast<double>(view.length)));
    m.Set("rewritten", Napi::Boolean::New(env, (view.flags & Zorv_VIEW_REWRITTEN) != 0));
    if (incomplete)
        m.Set("incomplete", Napi::Boolean::New(env, true));
    Napi::Array concerns = Napi::Array::New(env, served.concerns.size());
    for (std::size_t i = 0; i < served.concerns.size(); ++i)
        concerns.Set(static_cast<uint32_t>(i), Napi::String::New(env, served.concerns[i]));
    m.Set("concerns", concerns);
    m.Set("answered", Napi::Boolean::New(env, served.answered));
    if (served.answer_code != Zorv_OK) {
        const char *name = Zorv_err_name(served.answer_code);
        m.Set("answerError", Napi::String::New(env, name != nullptr ? name : "UNKNOWN"));
    }
    return m;
}

Napi::Object refusal_object(Napi::Env env, const Zorv_view_t &view)
{
    Napi::Object r = Napi::Object::New(env);
    r.Set("accepted", Napi::Boolean::New(env, false));
    r.Set("code", Napi::Number::New(env, view.refusal));
    bool known = view.refusal >= 0 && static_cast<std::size_t>(view.refusal) < kRefusalNames.size();
    r.Set("name", Napi::String::New(env, known ? kRefusalNames[view.refusal] : "UNKNOWN"));
    r.Set("reason", Napi::String::New(env, Zorv_refusal_text(view.refusal)));
    r.Set("errno", Napi::Number::New(env, view.sys_errno));
    r.Set("sender", sender_object(env, view.sender, view.senderlen));
    r.Set("length", Napi::Number::New(env, static_cast<double>(view.length)));
    // What the datagram says of itself: shown to name a sender, never
    // trusted.
    r.Set("claimedSource",
          view.claimed[0] != '\0' ? Napi::String::New(env, view.claimed) : env.Undefined());
    return r;
}

} // namespace zorvnode
