// SPDX-License-Identifier: MIT
// send.cpp - composing, signing and sending one message.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include <charconv>
#include <string>

#include <json-c/json_tokener.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "boundary.hpp"
#include "json_scan.hpp"
#include "json_write.hpp"
#include "send.hpp"
#include "signature.hpp"
#include "standard_request.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

// The list itself must not be NULL, only its last entry; a list with no strings gives []. The
// array takes over each new string, so releasing the array releases them as well.
JsonPtr string_array(const char *const *list)
{
    JsonPtr array(json_object_new_array());
    for (; *list != nullptr; ++list)
        json_object_array_add(array.get(), json_object_new_string(*list));
    return array;
}

// Takes a kept skeleton for the form and cipher, composes the text, signs it in place and sends it
// as one datagram. body is owned by this call from the start, so the early returns release it too.
Status write_bus(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                 const char *action, JsonPtr body, Targets targets, WireForm form)
{
    // An unknown cipher has no skeleton: nothing is built or sent.
    SkeletonLease lease(form, device->sendCipher);
    if (lease.skeleton() == nullptr)
        return Status{Zorv_ERR_UNKNOWN_CIPHER, 0, false};

    // The text belongs to the leased skeleton, so the lease has to last until sendto has returned.
    std::size_t len = 0;
    // Signed and sent in the serializer's own buffer.
    char *text = lease.skeleton()->compose({device, msgType, action, now_seconds()}, targets,
                                           std::move(body), &len);
    // Signing fills in the signature inside the text and must not change its length, because len
    // was measured before and is what sendto uses.
    if (!compute_signature(bus, text, device->sendCipher))
        return Status{Zorv_ERR_NO_KEY, 0, false};

    // A datagram is sent whole or not at all, so there is no partial write.
    if (sendto(bus->sfd, text, len, 0, reinterpret_cast<const sockaddr *>(&bus->addr),
               bus->addrlen) < 0)
        return send_refused(errno);
    return {};
}

// err is handed in as a value, read from errno right after the failed call, since logging could
// change errno. EMSGSIZE gets a code of its own, so a caller can tell a message too big for a
// datagram from other failures of the socket.
Status send_refused(int err)
{
    int code = err == EMSGSIZE ? Zorv_ERR_TOO_LARGE : Zorv_ERR_SEND;
    log_coded(Zorv_LOG_ERR, code, "Error while sending message: %s\n", error_text(err));
    return logged_failure(code, err);
}

namespace {

// Whether a reader takes a body text: certain from the scan for all but
// the deepest, which the tokener judges inside a message as deep as a
// real one.
bool body_taken(const char *body, std::size_t len)
{
    switch (check_body_text(body, len)) {
    case BodyText::Valid:
        return true;
    case BodyText::Invalid:
        return false;
    case BodyText::Deep:
        break;
    }
    // The wrapper adds the one level of nesting that the body has in a real message: a body of 3
    // nested arrays is judged as 4 levels. Parsed on its own, a body one level too deep for the
    // reader could pass.
    std::string message = "{\"body\":";
    message.append(body, len);
    message += '}';
    json_tokener_error err = json_tokener_success;
    // The verdict is the error code; the tree is built for the test alone and is released on
    // return.
    JsonPtr value(parse_json(message.data(), message.size(), &err));
    return err == json_tokener_success;
}

} // namespace

namespace {

// Appends the JSON string of a C string.
void put_string(std::string &out, const char *s) { write_json_string(out, s, std::strlen(s)); }

// The message's header as the senders' kept message writes it in the form
// of Zorv_write_busv, written directly: '{"header":{...}', the root still
// open. The offset of the signature's placeholder of zeros, or npos for
// an unsigned message.
std::size_t compose_header(std::string &out, const Zorv_devinfo_t *device, const char *msgType,
                           const char *action, int64_t timestamp, Targets targets)
{
    // As wide as the hexadecimal signature that is written over it later. A different width would
    // shift or damage the text that follows.
    static constexpr char kPlaceholder[] =
        "0000000000000000000000000000000000000000000000000000000000000000";
    // assign drops the text of the previous send but keeps the storage. kVersion is put between
    // the quotes as it is, without escaping, unlike the strings that go through put_string.
    out.assign("{\"header\":{\"version\":\"");
    out += kVersion;
    out += "\",\"source\":";
    put_string(out, device->addr);
    out += ",\"targets\":[";
    bool first = true;
    // Targets is used up as it is read, so it can be walked just once. The comma goes before every
    // address but the first: two give ["a","b"], none gives [].
    for (const char *t = targets.next(); t != nullptr; t = targets.next(), first = false) {
        if (!first)
            out += ',';
        put_string(out, t);
    }
    out += "],\"devType\":";
    put_string(out, device->devType);
    out += ",\"msgType\":";
    put_string(out, msgType);
    out += ",\"action\":";
    put_string(out, action);
    std::size_t signature = std::string::npos;
    if (device->sendCipher == Zorv_CIPHER_HMAC_SHA256) {
        out += ",\"cipher\":\"hmac-sha256\",\"signature\":\"";
        // Taken after the opening quote, so it marks the first zero. It is an offset and not a
        // pointer because the appends that follow may move the string's storage.
        signature = out.size();
        out += kPlaceholder;
        out += "\"";
    } else {
        // Stands for Zorv_CIPHER_NONE alone, as write_text has refused unknown ciphers before it
        // calls this.
        out += ",\"cipher\":\"none\",\"signature\":\"\"";
    }
    out += ",\"timestamp\":";
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room. It writes no terminating NUL, hence the append up to r.ptr.
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, timestamp);
    out.append(digits, r.ptr);
    out += '}';
    return signature;
}

} // namespace

// Body, cipher and key are checked before anything is composed. The body check matters because the
// text is placed in the message unchanged: something like 1},"x":{ would otherwise break the
// structure around it. With body NULL, body_len is not looked at.
Status write_text(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                  const char *action, const char *body, std::size_t body_len, Targets targets)
{
    if (body != nullptr && !body_taken(body, body_len))
        return Status{Zorv_ERR_BODY, 0, false};
    const uint32_t cipher = device->sendCipher;
    if (cipher != Zorv_CIPHER_NONE && cipher != Zorv_CIPHER_HMAC_SHA256)
        return Status{Zorv_ERR_UNKNOWN_CIPHER, 0, false};
    // Stays NULL for an unsigned message, where it is not used: compose_header then returns npos
    // and the signing step is skipped.
    const unsigned char *key = nullptr;
    if (cipher == Zorv_CIPHER_HMAC_SHA256 && (key = find_key(bus, cipher)) == nullptr)
        return Status{Zorv_ERR_NO_KEY, 0, false};
    // The calling thread's header text, its storage kept from send to send.
    thread_local std::string head;
    std::size_t signature = compose_header(head, device, msgType, action, now_seconds(), targets);
    static constexpr char kBodyKey[] = ",\"body\":";
    // The message is the header text, the body if there is one, and the brace that closes the
    // root. The last piece is preset for the case with a body; without one, the brace moves up to
    // second place and count stays 2.
    Piece pieces[3] = {{head.data(), head.size()}, {}, {"}", 1}};
    std::size_t count = 2;
    if (body != nullptr) {
        // A body of {"a":1} gives {"header":{...},"body":{"a":1}}. The key is appended to the
        // header text, so the length recorded above is out of date and has to be set again.
        head += kBodyKey;
        pieces[0].len = head.size();
        pieces[1] = {body, body_len};
        count = 3;
    } else {
        pieces[1] = {"}", 1};
    }
    pieces[0].data = head.data(); // the text may have moved as it grew
    // Has to wait until the pieces are final, as the signature covers them. It is written into
    // head, which pieces[0] points to, so the bytes sent carry it with no further change.
    if (signature != std::string::npos)
        sign_pieces_at(key, head.data() + signature, pieces, count);
    iovec iov[3];
    // iovec has no const form, hence the cast; sendmsg does not write to the buffers. Entries from
    // count onward stay unset and are not passed on.
    for (std::size_t i = 0; i < count; ++i)
        iov[i] = iovec{const_cast<void *>(pieces[i].data), pieces[i].len};
    // Zeroed so that no control data is passed along with the message.
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_storage *>(&bus->addr);
    mh.msg_namelen = bus->addrlen;
    mh.msg_iov = iov;
    mh.msg_iovlen = count;
    // The pieces are gathered by the kernel into one datagram, so the receiver sees a single text
    // as it does from write_bus.
    if (sendmsg(bus->sfd, &mh, 0) < 0)
        return send_refused(errno);
    return {};
}

} // namespace zorv::detail

bool Zorv_write_busv(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, const char *const *targets)
try {
    // Takes over the caller's reference at once, so jbody is released whether or not the send
    // succeeds; the caller must not release it afterwards.
    zorv::detail::JsonPtr body(jbody);
    return zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                   zorv::detail::Targets(targets), zorv::detail::kFormOfBusv)
        .ok();
}
ZORV_BOUNDARY(false)

bool Zorv_write_busl(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                     const char *action, json_object *jbody, ...)
try {
    // As in Zorv_write_busv, the reference to jbody now belongs to this call.
    zorv::detail::JsonPtr body(jbody);
    va_list ap;
    va_start(ap, jbody);
    // The addresses are read from the variable arguments while the message is composed, so the
    // caller has to end them with a null pointer, and va_end has to wait until write_bus has
    // returned.
    bool sent = zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                        zorv::detail::Targets(&ap), zorv::detail::kFormOfBusl)
                    .ok();
    va_end(ap);
    return sent;
}
ZORV_BOUNDARY(false)

namespace {

// Refuses missing arguments before write_bus reads them. body is passed by value, so it is
// released on that path as well.
zorv::detail::Status send_checked(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                  const char *msgType, const char *action,
                                  zorv::detail::JsonPtr body, const char *const *targets)
{
    if (bus == nullptr || device == nullptr || msgType == nullptr || action == nullptr)
        return zorv::detail::Status{Zorv_ERR_INVALID, 0, false};
    // An empty list stands in for targets given as NULL, and the message then names no address.
    static const char *const kEveryDevice[] = {nullptr};
    try {
        return zorv::detail::write_bus(bus, device, msgType, action, std::move(body),
                                       zorv::detail::Targets(targets ? targets : kEveryDevice),
                                       zorv::detail::kFormOfBusv);
    } catch (const std::bad_alloc &) {
        return zorv::detail::Status{Zorv_ERR_NO_MEMORY, ENOMEM, false};
    }
}

} // namespace

int Zorv_send(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
              const char *action, json_object *jbody, const char *const *targets, int *sys_errno)
try {
    // jbody is wrapped before any check is made, so this call consumes it even when it ends in
    // Zorv_ERR_INVALID.
    zorv::detail::Status s =
        send_checked(bus, device, msgType, action, zorv::detail::JsonPtr(jbody), targets);
    // The failures that the senders of 0.1 keep silent are told here.
    return zorv::detail::coded(s, sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))

int Zorv_send_text(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device, const char *msgType,
                   const char *action, const char *body, size_t body_length,
                   const char *const *targets, int *sys_errno)
try {
    // Unlike the jbody of Zorv_send, body stays the caller's and has to remain valid until the
    // call returns.
    zorv::detail::Status s;
    if (bus == nullptr || device == nullptr || msgType == nullptr || action == nullptr) {
        s = zorv::detail::Status{Zorv_ERR_INVALID, 0, false};
    } else {
        static const char *const kEveryDevice[] = {nullptr};
        // Memory may run out while the header text grows or a deeply nested body is copied for its
        // check. Caught here, it becomes a status that coded can log and return.
        try {
            s = zorv::detail::write_text(bus, device, msgType, action, body, body_length,
                                         zorv::detail::Targets(targets ? targets : kEveryDevice));
        } catch (const std::bad_alloc &) {
            s = zorv::detail::Status{Zorv_ERR_NO_MEMORY, ENOMEM, false};
        }
    }
    return zorv::detail::coded(s, sys_errno);
}
ZORV_BOUNDARY(zorv::detail::no_memory_code(sys_errno))
