// SPDX-License-Identifier: MIT
// convert.hpp - received views as JavaScript objects.
#pragma once

#include <string>
#include <vector>

#include <napi.h>
#include <zorv.h>

namespace zorvnode {

// What the bus decided for a view on behalf of the devices it serves.
struct Served {
    std::vector<const char *> concerns; // the served devices it concerns
    bool answered = false;              // a standard request answered or owed
    int answer_code = Zorv_OK;          // the failure of that answer, if any
};

// {address, port, family} of a sender, or undefined when nothing came.
Napi::Value sender_object(Napi::Env env, const sockaddr_storage &addr, socklen_t len);

// An accepted view: its header fields, targets and body (through
// JSON.parse of the verified text), its sender and what the bus did.
Napi::Object message_object(Napi::Env env, const Zorv_view_t &view, const Served &served);

// A refused view: its code, the code's name and text, errno, sender,
// length and the source it claims (unverified).
Napi::Object refusal_object(Napi::Env env, const Zorv_view_t &view);

} // namespace zorvnode
