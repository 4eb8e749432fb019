// SPDX-License-Identifier: MIT
// message_skeleton.hpp - the message that a send serializes, kept from one
// send to the next: its header objects stay, their values are changed in
// place, the body is attached for one send and released after it, and the
// serializer writes into the same buffer every time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal.hpp"

namespace zorv::detail {

// The targets of one send: a NULL-ended array, or the rest of a variadic
// call, ended by a null pointer. Read once, in order.
class Targets {
public:
    explicit Targets(const char *const *list) noexcept : list_(list) {}
    explicit Targets(va_list *ap) noexcept : ap_(ap) {}

    // The next target, or nullptr after the last.
    const char *next() noexcept;

private:
    const char *const *list_ = nullptr;
    va_list *ap_ = nullptr;
};

// The fields of one message beside its body.
struct Fields {
    const Zorv_devinfo_t *device;
    const char *msgType;
    const char *action;
    int64_t timestamp;
};

// One message of a header order and cipher. Not copyable: the header values
// are reached through pointers into its tree.
class MessageSkeleton {
public:
    // cipher is Zorv_CIPHER_NONE or Zorv_CIPHER_HMAC_SHA256.
    MessageSkeleton(WireForm form, uint32_t cipher);
    MessageSkeleton(const MessageSkeleton &) = delete;
    MessageSkeleton &operator=(const MessageSkeleton &) = delete;

    // The compact text of the message with these fields and targets and
    // the body (adopted; nullptr for none), in the serializer's buffer,
    // which the caller may change in place (the signature) until release().
    char *compose(const Fields &fields, Targets targets, JsonPtr body, std::size_t *len);

    // Lets go of the body of the last compose(), releasing it.
    void release() noexcept;

private:
    JsonPtr msg_;
    int flags_;
    json_object *header_ = nullptr;
    json_object *source_ = nullptr;
    json_object *targets_ = nullptr;
    json_object *devType_ = nullptr;
    json_object *msgType_ = nullptr;
    json_object *action_ = nullptr;
    json_object *timestamp_ = nullptr;
    bool has_body_ = false;
    std::string text_; // the serialized message, its storage kept

    void set_targets(Targets targets);
};

// The calling thread's skeleton for one send, handed back when the lease
// goes: a send from inside a serializer that the caller set on a body (the
// thread's skeleton is then in use) gets a skeleton of its own.
class SkeletonLease {
public:
    // nullptr skeleton() for a cipher that has none.
    SkeletonLease(WireForm form, uint32_t cipher);
    ~SkeletonLease();
    SkeletonLease(const SkeletonLease &) = delete;
    SkeletonLease &operator=(const SkeletonLease &) = delete;

    MessageSkeleton *skeleton() const noexcept { return skeleton_; }

private:
    MessageSkeleton *skeleton_ = nullptr;
    bool *in_use_ = nullptr;
    std::unique_ptr<MessageSkeleton> own_;
};

} // namespace zorv::detail
