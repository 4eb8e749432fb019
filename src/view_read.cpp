// SPDX-License-Identifier: MIT
// view_read.cpp - reading a datagram as a view: the checks of the readers
// of records, on the text in the caller's buffer, without a tree.
//
// A datagram in standard JSON (nearly all of them) is decided by the scan
// and its verified fields are terminated where they lie. Anything else
// goes through the very checks of the record readers, tree and all, and
// the fields of an accepted one are written into the buffer from the tree:
// the verdict is the readers' verdict either way.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include <json-c/linkhash.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "json_scan.hpp"
#include "json_write.hpp"
#include "receive.hpp"
#include "signature.hpp"
#include "view_read.hpp"

namespace zorv::detail {

namespace {

// The terminated copy of a field, in place: the byte after a field's text
// is its closing quote or the delimiter after its value, which nothing
// reads once the datagram is verified.
const char *terminate(char *buffer, const char *text, std::size_t len)
{
    char *at = buffer + (text - buffer);
    at[len] = '\0';
    return at;
}

// The view of a datagram that the scan decided: false when the scan cannot
// decide it (the tree must).
bool check_scanned(const Zorv_businfo_t *bus, char *buffer, std::size_t len, Zorv_view_t *view)
{
    auto scan = scan_message(buffer, len);
    if (!scan)
        return false;
    Header h = check_scanned_header(scan->header);
    claimed_source(h, view->claimed);
    if (!h.valid) {
        view->refusal = Zorv_REFUSED_STRUCTURE;
        return true;
    }
    uint32_t cipher_flag = 0;
    int refusal = check_header_values(h, &cipher_flag);
    if (refusal == Zorv_REFUSED_NOTHING)
        refusal = verify_signature_intact(bus, buffer, len, cipher_flag,
                                          std::string_view(h.signature, h.signature_len));
    view->refusal = refusal;
    if (refusal != Zorv_REFUSED_NOTHING)
        return true;
    // Every byte is verified: the fields may now be cut out of the text.
    view->version = terminate(buffer, h.version, h.version_len);
    view->source = terminate(buffer, h.source, h.source_len);
    view->devType = terminate(buffer, h.devType, h.devType_len);
    view->msgType = terminate(buffer, h.msgType, h.msgType_len);
    view->action = terminate(buffer, h.action, h.action_len);
    view->cipher = terminate(buffer, h.cipher, h.cipher_len);
    view->signature = terminate(buffer, h.signature, h.signature_len);
    view->targets = terminate(buffer, scan->targets.data(), scan->targets.size());
    view->targets_length = scan->targets.size();
    view->targets_count = scan->targets_count;
    if (scan->has_body) {
        view->body = terminate(buffer, scan->body.data(), scan->body.size());
        view->body_length = scan->body.size();
    }
    view->timestamp = h.timestamp;
    view->cipher_flag = cipher_flag;
    if (scan->not_utf8)
        view->flags |= Zorv_VIEW_NOT_UTF8;
    return true;
}

// Writes the fields of an accepted tree into the buffer, from its start:
// the datagram's bytes are no longer needed, the tree holds the values.
class Rewrite {
public:
    Rewrite(char *buffer, std::size_t size) : buffer_(buffer), size_(size) {}

    // A copy of len bytes and a terminator, or nullptr when it does not fit.
    const char *put(const char *text, std::size_t len)
    {
        if (text == nullptr || size_ - used_ < len + 1)
            return nullptr;
        char *at = buffer_ + used_;
        std::memcpy(at, text, len);
        at[len] = '\0';
        used_ += len + 1;
        return at;
    }

    // The standard JSON text of value (NULL is null), or nullptr when it
    // does not fit.
    const char *put_json(json_object *value, std::size_t *len, bool *not_utf8)
    {
        std::string text;
        keep_infinities(value);
        if (value == nullptr) {
            text = "null";
        } else if (!write_json(value, JSON_C_TO_STRING_PLAIN, text)) {
            std::size_t n = 0;
            const char *c = json_c_text(value, JSON_C_TO_STRING_PLAIN, &n);
            text.assign(c, n);
        }
        if (has_bad_utf8(text))
            *not_utf8 = true;
        *len = text.size();
        return put(text.data(), text.size());
    }

private:
    char *buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
};

void fill_from_tree(Reading &r, char *buffer, std::size_t size, Zorv_view_t *view)
{
    Rewrite out(buffer, size);
    // The decoded strings are never longer than their text was, so they
    // always fit where the datagram was.
    view->version = out.put(r.h.version, r.h.version_len);
    view->source = out.put(r.h.source, r.h.source_len);
    view->devType = out.put(r.h.devType, r.h.devType_len);
    view->msgType = out.put(r.h.msgType, r.h.msgType_len);
    view->action = out.put(r.h.action, r.h.action_len);
    view->cipher = out.put(r.h.cipher, r.h.cipher_len);
    view->signature = out.put(r.h.signature, r.h.signature_len);
    view->flags = Zorv_VIEW_REWRITTEN;
    view->targets_count = json_object_array_length(r.h.targets);
    bool not_utf8 = false;
    view->targets = out.put_json(r.h.targets, &view->targets_length, &not_utf8);
    json_object *body = nullptr;
    bool has_body = json_object_object_get_ex(r.msg.get(), "body", &body);
    if (has_body)
        view->body = out.put_json(body, &view->body_length, &not_utf8);
    if (not_utf8)
        view->flags |= Zorv_VIEW_NOT_UTF8;
    if (view->targets == nullptr || (has_body && view->body == nullptr)) {
        view->flags |= Zorv_VIEW_INCOMPLETE;
        view->targets = nullptr;
        view->targets_length = 0;
        view->body = nullptr;
        view->body_length = 0;
    }
    view->timestamp = r.h.timestamp;
    view->cipher_flag = r.cipher_flag;
}

// The tree's verdict on a datagram that the scan left to it.
void check_tree(const Zorv_businfo_t *bus, char *buffer, std::size_t len, std::size_t size,
                Zorv_view_t *view)
{
    Reading r = check_reading(bus, buffer, len);
    claimed_source(r.h, view->claimed);
    view->refusal = r.refusal;
    if (r.refusal == Zorv_REFUSED_NOTHING)
        fill_from_tree(r, buffer, size, view);
}

// Refused with the system's errno, as a receive error; the datagram (if
// one came) keeps its sender and length.
bool refuse_receive(Zorv_view_t *view, int err)
{
    view->refusal = Zorv_REFUSED_RECEIVE;
    view->sys_errno = err;
    return false;
}

} // namespace

void keep_infinities(json_object *value)
{
    switch (json_object_get_type(value)) {
    case json_type_double: {
        double d = json_object_get_double(value);
        if (std::isinf(d))
            json_object_set_serializer(value, json_object_userdata_to_json_string,
                                       strdup(d > 0 ? "1e999" : "-1e999"),
                                       json_object_free_userdata);
        break;
    }
    case json_type_array:
        for (std::size_t i = 0, n = json_object_array_length(value); i < n; ++i)
            keep_infinities(json_object_array_get_idx(value, i));
        break;
    case json_type_object: {
        json_object_object_foreach(value, key, member)
        {
            (void)key;
            keep_infinities(member);
        }
        break;
    }
    default:
        break;
    }
}

bool check_view(const Zorv_businfo_t *bus, char *buffer, std::size_t len, std::size_t size,
                Zorv_view_t *view)
{
    view->length = len;
    buffer[len] = '\0';
    try {
        if (!check_scanned(bus, buffer, len, view))
            check_tree(bus, buffer, len, size, view);
    } catch (const std::bad_alloc &) {
        // Only the tree allocates; without memory the datagram is lost as
        // a receive is.
        Zorv_view_t refused{};
        refused.sender = view->sender;
        refused.senderlen = view->senderlen;
        refused.length = len;
        *view = refused;
        return refuse_receive(view, ENOMEM);
    }
    if (view->refusal == Zorv_REFUSED_NOTHING)
        return true;
    // A refused view holds no field, whatever was found on the way.
    char claimed[Zorv_ADDR_LEN + 1];
    std::memcpy(claimed, view->claimed, sizeof claimed);
    Zorv_view_t refused{};
    refused.sender = view->sender;
    refused.senderlen = view->senderlen;
    refused.length = len;
    refused.refusal = view->refusal;
    std::memcpy(refused.claimed, claimed, sizeof claimed);
    *view = refused;
    return false;
}

// What a batched read of views that failed at the boundary leaves:
// views[0] a receive error of ENOMEM; 0 for a count of 0.
std::size_t no_memory_views(Zorv_view_t *views, std::size_t count) noexcept
{
    if (count == 0)
        return 0;
    views[0] = Zorv_view_t{};
    refuse_receive(&views[0], ENOMEM);
    return 1;
}

} // namespace zorv::detail

bool Zorv_read_view(const Zorv_businfo_t *bus, void *buffer, size_t size, Zorv_view_t *view)
try {
    *view = Zorv_view_t{};
    auto *buf = static_cast<char *>(buffer);
    // Room for the terminator after the text.
    iovec iov{buf, size > 0 ? size - 1 : 0};
    msghdr mh{};
    mh.msg_name = &view->sender;
    mh.msg_namelen = sizeof view->sender;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // MSG_TRUNC: the datagram's whole length, even when it does not fit.
    ssize_t n = recvmsg(bus->sfd, &mh, MSG_TRUNC);
    if (n < 0)
        return zorv::detail::refuse_receive(view, errno);
    view->senderlen = mh.msg_namelen;
    view->length = static_cast<std::size_t>(n);
    if ((mh.msg_flags & MSG_TRUNC) != 0 || size == 0)
        return zorv::detail::refuse_receive(view, EMSGSIZE);
    return zorv::detail::check_view(bus, buf, static_cast<std::size_t>(n), size, view);
}
ZORV_BOUNDARY(false)

size_t Zorv_read_views(const Zorv_businfo_t *bus, void *area, size_t size, Zorv_view_t *views,
                       size_t count)
try {
    constexpr std::size_t kWhole = 65536; // room for any datagram and its terminator
    count = std::min<std::size_t>(count, Zorv_READ_MSGS_MAX);
    if (count == 0)
        return 0;
    count = std::min(count, std::max<std::size_t>(1, size / kWhole));
    const std::size_t room = size / count;
    auto *base = static_cast<char *>(area);

    mmsghdr headers[Zorv_READ_MSGS_MAX];
    iovec slices[Zorv_READ_MSGS_MAX];
    for (std::size_t i = 0; i < count; ++i) {
        views[i] = Zorv_view_t{};
        slices[i] = iovec{base + i * room, room > 0 ? room - 1 : 0};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_name = &views[i].sender;
        headers[i].msg_hdr.msg_namelen = sizeof views[i].sender;
        headers[i].msg_hdr.msg_iov = &slices[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    int received = recvmmsg(bus->sfd, headers, static_cast<unsigned>(count),
                            MSG_WAITFORONE | MSG_TRUNC, nullptr);
    if (received <= 0) {
        int err = received < 0 ? errno : EAGAIN;
        views[0] = Zorv_view_t{};
        zorv::detail::refuse_receive(&views[0], err);
        return 1;
    }
    const auto n = static_cast<std::size_t>(received);
    for (std::size_t i = 0; i < n; ++i) {
        Zorv_view_t &view = views[i];
        view.senderlen = headers[i].msg_hdr.msg_namelen;
        view.length = headers[i].msg_len;
        if ((headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || room == 0)
            zorv::detail::refuse_receive(&view, EMSGSIZE);
        else
            zorv::detail::check_view(bus, base + i * room, headers[i].msg_len, room, &view);
    }
    return n;
}
ZORV_BOUNDARY(zorv::detail::no_memory_views(views, count))
