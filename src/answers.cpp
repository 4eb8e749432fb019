// SPDX-License-Identifier: MIT
// answers.cpp - when a device answers an is-alive query: not when the asker
// already heard it (known answers), at a random moment of a window when the
// query is for every device (so that a whole fleet does not answer in the
// same millisecond), and the goodbye that says it is gone.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <poll.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "standard_request.hpp"

namespace {

using zorv::detail::JsonPtr;
using zorv::detail::StandardAsk;

constexpr int64_t kNsPerMs = 1000000;

json_object *body_member(const json_object *jmsg, const char *key, json_type type)
{
    json_object *body = nullptr;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(jmsg, "body", &body) ||
        !json_object_object_get_ex(body, key, &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

std::string_view string_of(const json_object *value)
{
    auto *v = const_cast<json_object *>(value);
    return {json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v))};
}

// Byte order of addresses, bytes taken as unsigned (as memcmp does).
int compare_addr(std::string_view a, std::string_view b)
{
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0)
        return c;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool listed(const json_object *known, std::string_view addr)
{
    std::size_t count = json_object_array_length(known);
    for (std::size_t i = 0; i < count; ++i) {
        const json_object *value = json_object_array_get_idx(known, i);
        if (zorv::detail::json_string_equals(value, addr.data(), addr.size()))
            return true;
    }
    return false;
}

// The query's window in milliseconds: "spreadMs" when it is an integer,
// cut to [0, Zorv_SPREAD_MAX_MS]; the default otherwise.
int64_t spread_ms(const json_object *jmsg)
{
    const json_object *spread = body_member(jmsg, "spreadMs", json_type_int);
    if (spread == nullptr)
        return Zorv_SPREAD_DEFAULT_MS;
    return std::clamp<int64_t>(json_object_get_int64(spread), 0, Zorv_SPREAD_MAX_MS);
}

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A query that names the device (or any device) in its targets asks it
// alone: no storm to avoid.
bool for_everyone(const Zorv_msg_t *msg) { return json_object_array_length(msg->jtargets) == 0; }

// Owes the alive notification at a random moment of the window; an earlier
// moment already owed stands.
void owe_alive(Zorv_answers_t *answers, int64_t window_ms)
{
    // arc4random: uniform, seeded by the system, no state of ours.
    auto offset_us =
        static_cast<int64_t>(arc4random_uniform(static_cast<uint32_t>(window_ms * 1000 + 1)));
    int64_t due = std::max<int64_t>(monotonic_ns() + offset_us * 1000, 1);
    if (answers->alive_due == 0 || due < answers->alive_due)
        answers->alive_due = due;
}

void timed_out(Zorv_msg_t *msg)
{
    *msg = Zorv_msg_t{};
    msg->refusal = Zorv_REFUSED_RECEIVE;
    msg->sys_errno = ETIMEDOUT;
}

} // namespace

bool Zorv_isAliveKnown_match(const json_object *jmsg, const char *addr)
try {
    std::string_view me(addr);
    if (const json_object *after = body_member(jmsg, "knownAfter", json_type_string))
        if (compare_addr(me, string_of(after)) <= 0)
            return true;
    if (const json_object *through = body_member(jmsg, "knownThrough", json_type_string))
        if (compare_addr(me, string_of(through)) > 0)
            return true;
    const json_object *known = body_member(jmsg, "known", json_type_array);
    return known != nullptr && listed(known, me);
}
ZORV_BOUNDARY(false)

void Zorv_answers_init(Zorv_answers_t *answers)
try {
    *answers = Zorv_answers_t{};
}
ZORV_BOUNDARY()

bool Zorv_answer_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                          Zorv_answers_t *answers, const Zorv_msg_t *msg)
try {
    StandardAsk ask = zorv::detail::standard_ask(device, msg);
    switch (ask.kind) {
    case StandardAsk::kReply:
        return ask.reply(bus, device, msg->source);
    case StandardAsk::kAlive: {
        int64_t window = spread_ms(msg->jmsg);
        if (window == 0 || !for_everyone(msg))
            return Zorv_notify_alive(bus, device);
        owe_alive(answers, window);
        return true;
    }
    case StandardAsk::kNothing:
        break;
    }
    return false;
}
ZORV_BOUNDARY(false)

int32_t Zorv_answers_send_due(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                              Zorv_answers_t *answers)
try {
    if (answers->alive_due == 0)
        return -1;
    int64_t left = answers->alive_due - monotonic_ns();
    if (left > 0)
        return static_cast<int32_t>((left + kNsPerMs - 1) / kNsPerMs);
    answers->alive_due = 0;
    Zorv_notify_alive(bus, device);
    return -1;
}
ZORV_BOUNDARY(-1)

bool Zorv_read_msg_answering(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             Zorv_answers_t *answers, Zorv_msg_t *msg, int32_t timeout_ms)
try {
    int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ns() + int64_t{timeout_ms} * kNsPerMs;
    for (;;) {
        int32_t due_in = Zorv_answers_send_due(bus, device, answers);
        int64_t wait = -1;
        if (timeout_ms >= 0)
            wait = std::max<int64_t>(0, (deadline - monotonic_ns() + kNsPerMs - 1) / kNsPerMs);
        if (due_in >= 0 && (wait < 0 || due_in < wait))
            wait = due_in;
        pollfd pfd{bus->sfd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(wait));
        if (n > 0)
            return Zorv_read_msg(bus, msg);
        if (n < 0) {
            int err = errno;
            timed_out(msg);
            msg->sys_errno = err;
            return false;
        }
        if (timeout_ms >= 0 && monotonic_ns() >= deadline) {
            timed_out(msg);
            return false;
        }
    }
}
ZORV_BOUNDARY(false)

bool Zorv_notify_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device)
try {
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "timeout", json_object_new_int64(0));
    return Zorv_write_busl(bus, device, "notify", "alive", body.release(),
                           static_cast<const char *>(nullptr));
}
ZORV_BOUNDARY(false)
