// SPDX-License-Identifier: MIT
// convert.hpp - received views as JavaScript objects.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <netinet/in.h>

#include <napi.h>
#include <zorv.h>

namespace zorvnode {

// What the bus decided for a view on behalf of the devices it serves.
struct Served {
    std::vector<const char *> concerns; // the served devices it concerns
    bool answered = false;              // a standard request answered or owed
    int answer_code = Zorv_OK;          // the failure of that answer, if any
};

// A sender's numeric address; family NULL when nothing came.
struct Address {
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    const char *family = nullptr;
};
Address address_of(const sockaddr_storage &addr, socklen_t len);

// The strings of one batch of views: the fields that a sender repeats
// from message to message (its source, type, the action, the sender's
// address) are made once for a run of the same text. Lives within one
// handle scope.
class BatchStrings {
public:
    enum Field { Version, Source, DevType, MsgType, Action, Cipher, Host, Count };
    napi_value get(Napi::Env env, Field field, const char *s);

private:
    std::array<std::string, Count> text_;
    std::array<napi_value, Count> value_{};
};

// {address, port, family} of a sender, or undefined when nothing came.
Napi::Value sender_object(Napi::Env env, const sockaddr_storage &addr, socklen_t len);

// An accepted view, made by the package's message function from its
// header fields, the texts of its targets and body (which it reads with
// JSON.parse), its sender and what the bus did.
Napi::Value message_object(Napi::Env env, BatchStrings &strings, const Zorv_view_t &view,
                           const Served &served);

// A refused view, made by the package's refusal function from its code,
// the code's name and text, errno, sender, length and the source it claims
// (unverified).
Napi::Value refusal_object(Napi::Env env, const Zorv_view_t &view);

} // namespace zorvnode
