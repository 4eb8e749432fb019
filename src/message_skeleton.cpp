// SPDX-License-Identifier: MIT
// message_skeleton.cpp - the kept message of the senders.
#include "message_skeleton.hpp"
#include "signature.hpp"

#include "json_write.hpp"

#include <cstring>
#include <new>

namespace zorv::detail {

namespace {

// 64 '0' characters: the value that the signature replaces.
constexpr char kSignaturePlaceholder[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
static_assert(sizeof kSignaturePlaceholder - 1 == kSignatureHexLen);

// A new string value under key; the value, which obj holds.
json_object *add_string(json_object *obj, const char *key, const char *value)
{
    json_object *s = json_object_new_string(value);
    json_object_object_add(obj, key, s);
    return s;
}

// The new text of a kept string value: changed only when it differs, so a
// field that stays costs a comparison, and in place, so that an equal or
// shorter text reuses the value's storage. An emptied value is made anew
// and handed to put, which puts it in the value's place: json-c loses the
// separate storage of a longer string that is set to "", which would leak
// at every such send.
template <typename Put>
void set_string(json_object *&s, const char *value, Put put)
{
    std::size_t len = std::strlen(value);
    if (json_string_equals(s, value, len))
        return;
    if (len == 0) {
        s = json_object_new_string("");
        put(s);
        return;
    }
    json_object_set_string_len(s, value, static_cast<int>(len));
}

constexpr int kCipherIndex(uint32_t cipher) { return cipher == Zorv_CIPHER_NONE ? 0 : 1; }

} // namespace

const char *Targets::next() noexcept
{
    if (ap_ != nullptr)
        return va_arg(*ap_, const char *);
    const char *t = *list_;
    if (t != nullptr)
        ++list_;
    return t;
}

MessageSkeleton::MessageSkeleton(WireForm form, uint32_t cipher)
    : msg_(json_object_new_object()), flags_(form.serializer_flags)
{
    // The header in the order of Zorv_write_busl (targets first) or of
    // Zorv_write_busv (source first); the values are filled per send.
    json_object *header = json_object_new_object();
    json_object_object_add(msg_.get(), "header", header);
    header_ = header;
    add_string(header, "version", kVersion);
    if (form.targets_before_source) {
        targets_ = json_object_new_array();
        json_object_object_add(header, "targets", targets_);
        source_ = add_string(header, "source", "");
    } else {
        source_ = add_string(header, "source", "");
        targets_ = json_object_new_array();
        json_object_object_add(header, "targets", targets_);
    }
    devType_ = add_string(header, "devType", "");
    msgType_ = add_string(header, "msgType", "");
    action_ = add_string(header, "action", "");
    bool hmac = cipher == Zorv_CIPHER_HMAC_SHA256;
    add_string(header, "cipher", hmac ? kCipherHmacSha256 : kCipherNone);
    add_string(header, "signature", hmac ? kSignaturePlaceholder : "");
    timestamp_ = json_object_new_int64(0);
    json_object_object_add(header, "timestamp", timestamp_);
}

void MessageSkeleton::set_targets(Targets targets)
{
    std::size_t held = json_object_array_length(targets_);
    std::size_t n = 0;
    for (const char *t = targets.next(); t != nullptr; t = targets.next(), ++n) {
        if (n < held) {
            json_object *held_target = json_object_array_get_idx(targets_, n);
            set_string(held_target, t,
                       [&](json_object *fresh) { json_object_array_put_idx(targets_, n, fresh); });
        } else {
            json_object_array_add(targets_, json_object_new_string(t));
        }
    }
    if (n < held)
        json_object_array_del_idx(targets_, n, held - n);
}

char *MessageSkeleton::compose(const Fields &fields, Targets targets, JsonPtr body,
                               std::size_t *len)
{
    auto under = [this](const char *key) {
        return [this, key](json_object *fresh) { json_object_object_add(header_, key, fresh); };
    };
    set_string(source_, fields.device->addr, under("source"));
    set_targets(targets);
    set_string(devType_, fields.device->devType, under("devType"));
    set_string(msgType_, fields.msgType, under("msgType"));
    set_string(action_, fields.action, under("action"));
    json_object_set_int64(timestamp_, fields.timestamp);
    if (body) {
        // Added after "header", so written after it; the key is a literal
        // and never copied.
        json_object_object_add_ex(msg_.get(), "body", body.release(),
                                  JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT);
        has_body_ = true;
    }
    // The kept buffer, or json-c's own buffer of the message where the
    // text must come from json-c; both are reused by every send.
    if (write_json(msg_.get(), flags_, text_)) {
        *len = text_.size();
        return text_.data();
    }
    return const_cast<char *>(json_c_text(msg_.get(), flags_, len));
}

void MessageSkeleton::release() noexcept
{
    if (has_body_)
        json_object_object_del(msg_.get(), "body");
    has_body_ = false;
}

namespace {

// Per thread: the library's calls may come from any thread, and no two
// share a skeleton.
struct ThreadSkeletons {
    std::unique_ptr<MessageSkeleton> kept[2][2];
    bool in_use = false;
};

thread_local ThreadSkeletons t_skeletons;

} // namespace

SkeletonLease::SkeletonLease(WireForm form, uint32_t cipher)
{
    if (cipher != Zorv_CIPHER_NONE && cipher != Zorv_CIPHER_HMAC_SHA256)
        return;
    ThreadSkeletons &t = t_skeletons;
    // Without memory there is no skeleton, and the send fails.
    if (t.in_use) {
        own_.reset(new (std::nothrow) MessageSkeleton(form, cipher));
        skeleton_ = own_.get();
        return;
    }
    auto &kept = t.kept[form.targets_before_source ? 1 : 0][kCipherIndex(cipher)];
    if (!kept)
        kept.reset(new (std::nothrow) MessageSkeleton(form, cipher));
    skeleton_ = kept.get();
    if (skeleton_ == nullptr)
        return;
    t.in_use = true;
    in_use_ = &t.in_use;
}

SkeletonLease::~SkeletonLease()
{
    if (skeleton_ != nullptr)
        skeleton_->release();
    if (in_use_ != nullptr)
        *in_use_ = false;
}

} // namespace zorv::detail
