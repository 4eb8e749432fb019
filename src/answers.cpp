// SPDX-License-Identifier: MIT
// answers.cpp - when a device answers an is-alive query: not when the asker
// already heard it (known answers), at a random moment of a window when the
// query is for every device (so that a whole fleet does not answer in the
// same millisecond), never more than once per the device's own interval
// (so that a flood of queries brings no flood of answers), and the goodbye
// that says it is gone.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <poll.h>

#include <new>

#include "boundary.hpp"
#include "internal.hpp"
#include "json_scan.hpp"
#include "standard_request.hpp"

namespace {

using zorv::detail::JsonPtr;
using zorv::detail::StandardAsk;
using zorv::detail::Status;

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

// The query's window in milliseconds, from "spreadMs" when it is an
// integer: cut to [0, Zorv_SPREAD_MAX_MS].
int64_t clamp_spread(int64_t ms) { return std::clamp<int64_t>(ms, 0, Zorv_SPREAD_MAX_MS); }

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the record keeps of the device's last answer, in the member that
// 0.3 left reserved (zero there: never answered, the default interval):
// bits 0-46 the monotonic millisecond of the last alive answer plus one
// (4,000 years of uptime), bit 47 set while the owed answer is to carry
// the description, bits 48-63 the device's interval in milliseconds (0:
// the default).
constexpr int kIntervalShift = 48;
constexpr uint64_t kDescribeBit = uint64_t{1} << 47;
constexpr uint64_t kLastMask = kDescribeBit - 1;

uint64_t reserved_bits(const Zorv_answers_t *answers)
{
    return static_cast<uint64_t>(answers->reserved);
}

bool description_owed(const Zorv_answers_t *answers)
{
    return (reserved_bits(answers) & kDescribeBit) != 0;
}

void set_description_owed(Zorv_answers_t *answers, bool owed)
{
    uint64_t bits = reserved_bits(answers) & ~kDescribeBit;
    answers->reserved = static_cast<int64_t>(owed ? bits | kDescribeBit : bits);
}

int64_t interval_ms(const Zorv_answers_t *answers)
{
    auto ms = static_cast<int64_t>(static_cast<uint64_t>(answers->reserved) >> kIntervalShift);
    return ms == 0 ? Zorv_ANSWER_INTERVAL_MS : ms;
}

// The first moment (monotonic ns) at which the device may answer again: the
// interval after its last answer; 0 before any.
int64_t next_answer_ns(const Zorv_answers_t *answers)
{
    uint64_t last = static_cast<uint64_t>(answers->reserved) & kLastMask;
    if (last == 0)
        return 0;
    return (static_cast<int64_t>(last) - 1 + interval_ms(answers)) * kNsPerMs;
}

// Keeps now as the moment of the last answer, which every query owed so
// far had: nothing is owed any more.
void answered(Zorv_answers_t *answers, int64_t now_ns)
{
    uint64_t kept = reserved_bits(answers) & ~(kLastMask | kDescribeBit);
    uint64_t last = static_cast<uint64_t>(now_ns / kNsPerMs + 1) & kLastMask;
    answers->reserved = static_cast<int64_t>(kept | last);
    answers->alive_due = 0;
}

// Owes the alive notification at a random moment of the window, never
// before the interval since the last answer has passed; an earlier moment
// already owed stands.
void owe_alive(Zorv_answers_t *answers, int64_t window_ms, int64_t now_ns)
{
    // arc4random: uniform, seeded by the system, no state of ours.
    auto offset_us =
        static_cast<int64_t>(arc4random_uniform(static_cast<uint32_t>(window_ms * 1000 + 1)));
    int64_t due = std::max({now_ns + offset_us * 1000, next_answer_ns(answers), int64_t{1}});
    // A description asked for by queries that an announcement has since
    // answered is not owed any more.
    if (answers->alive_due == 0)
        set_description_owed(answers, false);
    if (answers->alive_due == 0 || due < answers->alive_due)
        answers->alive_due = due;
}

// The alive answer sent now, which answers every query owed: with the
// description when one of them asked for it.
Status answer_now(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, Zorv_answers_t *answers,
                  int64_t now_ns)
{
    bool describe = description_owed(answers);
    answered(answers, now_ns);
    return describe ? zorv::detail::send_alive_described(bus, device)
                    : zorv::detail::send_alive(bus, device);
}

// The standard answers of a query, an is-alive one for every device owed
// at a random moment of its window; *handled whether it asked anything. A
// query that names the device (or any device) in its targets, or has a
// window of 0, is answered at once. Whatever the query says, the device
// answers at most once per its own interval: what comes sooner is owed at
// the end of it, so that a flood of queries brings no flood of answers.
// With describing (the calls of 0.4), a query that asks for descriptions
// ("describe": true) has the owed answer carry the device's description,
// which spares the asker a getDescription request and the bus its reply.
template <typename Questions>
Status answer(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, Zorv_answers_t *answers,
              const Questions &q, bool *handled, bool describing)
{
    StandardAsk ask = zorv::detail::standard_ask(device, q);
    *handled = ask.kind != StandardAsk::kNothing;
    switch (ask.kind) {
    case StandardAsk::kReply:
        return ask.reply(bus, device, q.source());
    case StandardAsk::kAlive: {
        const int64_t now = monotonic_ns();
        const int64_t window = q.for_everyone() ? q.spread_ms() : 0;
        const bool describe = describing && q.wants_description();
        if (window == 0 && now >= next_answer_ns(answers)) {
            if (describe)
                set_description_owed(answers, true);
            return answer_now(bus, device, answers, now);
        }
        owe_alive(answers, window, now);
        if (describe)
            set_description_owed(answers, true);
        return {};
    }
    case StandardAsk::kNothing:
        break;
    }
    return {};
}

// Sends the owed answer once it is due: the milliseconds until it is, or
// -1 when nothing is owed any more; *sent the outcome of a send.
int32_t send_due(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, Zorv_answers_t *answers,
                 Status *sent)
{
    if (answers->alive_due == 0)
        return -1;
    const int64_t now = monotonic_ns();
    int64_t left = answers->alive_due - now;
    if (left > 0)
        return static_cast<int32_t>((left + kNsPerMs - 1) / kNsPerMs);
    *sent = answer_now(bus, device, answers, now);
    return -1;
}

// Waits at most timeout_ms (-1: without end) for a datagram on the bus,
// sending the owed answer when it falls due meanwhile: true when one is
// there; false after the time, with *err ETIMEDOUT, or a failed poll's
// errno. *sent: the first failed send of an owed answer, if any.
bool wait_answering(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                    Zorv_answers_t *answers, int32_t timeout_ms, int *err, Status *sent)
{
    int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ns() + int64_t{timeout_ms} * kNsPerMs;
    for (;;) {
        Status s;
        int32_t due_in = send_due(bus, device, answers, &s);
        if (!s.ok() && sent->ok())
            *sent = s;
        int64_t wait = -1;
        if (timeout_ms >= 0)
            wait = std::max<int64_t>(0, (deadline - monotonic_ns() + kNsPerMs - 1) / kNsPerMs);
        if (due_in >= 0 && (wait < 0 || due_in < wait))
            wait = due_in;
        pollfd pfd{bus->sfd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(wait));
        if (n > 0)
            return true;
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (timeout_ms >= 0 && monotonic_ns() >= deadline) {
            *err = ETIMEDOUT;
            return false;
        }
    }
}

// A coded call that may allocate: no exception leaves the library.
template <typename Call>
int coded_call(Call call, int *sys_errno)
{
    Status s;
    try {
        s = call();
    } catch (const std::bad_alloc &) {
        s = Status{Zorv_ERR_NO_MEMORY, ENOMEM, false};
    }
    return zorv::detail::coded(s, sys_errno);
}

// The coded form of the standard answers, for a record or a view: *handled
// (may be NULL) whether the message asked anything of the device.
template <typename Questions>
int coded_answer(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, Zorv_answers_t *answers,
                 const Questions &q, bool *handled, int *sys_errno)
{
    bool asked = false;
    int code = coded_call(
        [&] {
            if (bus == nullptr || device == nullptr || answers == nullptr)
                return Status{Zorv_ERR_INVALID, 0, false};
            return answer(bus, device, answers, q, &asked, true);
        },
        sys_errno);
    if (handled != nullptr)
        *handled = asked;
    return code;
}

} // namespace

int64_t zorv::detail::MsgQuestions::spread_ms() const
{
    const json_object *spread = body_member(m->jmsg, "spreadMs", json_type_int);
    if (spread == nullptr)
        return Zorv_SPREAD_DEFAULT_MS;
    return clamp_spread(json_object_get_int64(spread));
}

int64_t zorv::detail::ViewQuestions::spread_ms() const
{
    auto spread = view_body_member(v, "spreadMs");
    std::optional<int64_t> ms = spread ? json_text_integer(*spread) : std::nullopt;
    if (!ms)
        return Zorv_SPREAD_DEFAULT_MS;
    return clamp_spread(*ms);
}

bool zorv::detail::MsgQuestions::wants_description() const
{
    const json_object *describe = body_member(m->jmsg, "describe", json_type_boolean);
    return describe != nullptr && json_object_get_boolean(describe) != 0;
}

bool zorv::detail::ViewQuestions::wants_description() const
{
    auto describe = view_body_member(v, "describe");
    return describe && *describe == "true";
}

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

bool Zorv_view_isAliveKnown_match(const Zorv_view_t *view, const char *addr)
try {
    using zorv::detail::HeaderScan;
    using zorv::detail::json_kind;
    if (view == nullptr || view->refusal != Zorv_REFUSED_NOTHING || view->body == nullptr)
        return false;
    // The three members in one walk of the body: a long known list is
    // skipped once.
    static constexpr std::string_view kKeys[] = {"knownAfter", "knownThrough", "known"};
    std::optional<std::string_view> found[3];
    zorv::detail::json_members(std::string_view(view->body, view->body_length), kKeys, found, 3);
    std::string_view me(addr);
    auto string_of_member =
        [](const std::optional<std::string_view> &value) -> std::optional<std::string> {
        if (!value || json_kind(*value) != HeaderScan::Kind::String)
            return std::nullopt;
        return zorv::detail::json_text_decode(*value);
    };
    if (auto after = string_of_member(found[0]))
        if (compare_addr(me, *after) <= 0)
            return true;
    if (auto through = string_of_member(found[1]))
        if (compare_addr(me, *through) > 0)
            return true;
    const auto &known = found[2];
    return known && json_kind(*known) == HeaderScan::Kind::Array &&
           zorv::detail::json_any_element(*known, [me](std::string_view value) {
               return zorv::detail::json_text_equals(value, me);
           });
}
ZORV_BOUNDARY(false)

void Zorv_answers_init(Zorv_answers_t *answers)
try {
    *answers = Zorv_answers_t{};
}
ZORV_BOUNDARY()

void Zorv_answers_set_interval(Zorv_answers_t *answers, int32_t interval_ms)
try {
    if (answers == nullptr)
        return;
    int64_t ms = interval_ms <= 0 ? Zorv_ANSWER_INTERVAL_MS
                                  : std::clamp<int64_t>(interval_ms, Zorv_ANSWER_INTERVAL_MIN_MS,
                                                        Zorv_ANSWER_INTERVAL_MAX_MS);
    uint64_t kept = reserved_bits(answers) & (kLastMask | kDescribeBit);
    answers->reserved = static_cast<int64_t>(static_cast<uint64_t>(ms) << kIntervalShift | kept);
}
ZORV_BOUNDARY()

bool Zorv_answer_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                          Zorv_answers_t *answers, const Zorv_msg_t *msg)
try {
    bool handled = false;
    // As in 0.3: the plain alive answer, whatever the query asks.
    Status s = answer(bus, device, answers, zorv::detail::MsgQuestions{msg}, &handled, false);
    return handled && s.ok();
}
ZORV_BOUNDARY(false)

int Zorv_answer_msg(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                    Zorv_answers_t *answers, const Zorv_msg_t *msg, bool *handled, int *sys_errno)
try {
    return coded_answer(bus, device, answers, zorv::detail::MsgQuestions{msg}, handled, sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int Zorv_answer_view(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                     Zorv_answers_t *answers, const Zorv_view_t *view, bool *handled,
                     int *sys_errno)
try {
    return coded_answer(bus, device, answers, zorv::detail::ViewQuestions{view}, handled,
                        sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int Zorv_answers_send(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                      Zorv_answers_t *answers, int *sys_errno)
try {
    return coded_call(
        [&] {
            if (bus == nullptr || device == nullptr || answers == nullptr)
                return Status{Zorv_ERR_INVALID, 0, false};
            if (answers->alive_due == 0)
                return Status{};
            return answer_now(bus, device, answers, monotonic_ns());
        },
        sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int32_t Zorv_answers_send_due(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                              Zorv_answers_t *answers)
try {
    Status sent;
    return send_due(bus, device, answers, &sent);
}
ZORV_BOUNDARY(-1)

bool Zorv_read_msg_answering(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             Zorv_answers_t *answers, Zorv_msg_t *msg, int32_t timeout_ms)
try {
    int err = 0;
    Status sent;
    if (wait_answering(bus, device, answers, timeout_ms, &err, &sent))
        return Zorv_read_msg(bus, msg);
    *msg = Zorv_msg_t{};
    msg->refusal = Zorv_REFUSED_RECEIVE;
    msg->sys_errno = err;
    return false;
}
ZORV_BOUNDARY(false)

int Zorv_read_msg_answer(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                         Zorv_answers_t *answers, Zorv_msg_t *msg, int32_t timeout_ms,
                         int *sys_errno)
try {
    return coded_call(
        [&] {
            int err = 0;
            Status sent;
            if (wait_answering(bus, device, answers, timeout_ms, &err, &sent)) {
                Zorv_read_msg(bus, msg);
            } else {
                *msg = Zorv_msg_t{};
                msg->refusal = Zorv_REFUSED_RECEIVE;
                msg->sys_errno = err;
            }
            return sent;
        },
        sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int Zorv_read_view_answer(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                          Zorv_answers_t *answers, void *buffer, size_t size, Zorv_view_t *view,
                          int32_t timeout_ms, int *sys_errno)
try {
    return coded_call(
        [&] {
            int err = 0;
            Status sent;
            if (wait_answering(bus, device, answers, timeout_ms, &err, &sent)) {
                Zorv_read_view(bus, buffer, size, view);
            } else {
                *view = Zorv_view_t{};
                view->refusal = Zorv_REFUSED_RECEIVE;
                view->sys_errno = err;
            }
            return sent;
        },
        sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))
