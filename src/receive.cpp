// SPDX-License-Identifier: MIT
// receive.cpp - reading, parsing, checking and verifying one datagram.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <iterator>
#include <string_view>

#include <json-c/json_tokener.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "boundary.hpp"
#include "internal.hpp"
#include "signature.hpp"
#include "json_parse.hpp"
#include "receive.hpp"
#include "time_arith.hpp"

namespace zorv::detail {

namespace {

// The calling thread's receive buffer, so that threads reading different
// buses never share one: room for the largest datagram and the terminator
// that verification writes after it. Made on the thread's first read and
// freed when the thread ends; on the heap, not in the thread's static TLS,
// so that threads which never read (and threads with small stacks) pay
// nothing. Nothing in it is read after the call that filled it.
// nullptr while memory runs out; a later read tries again.
char *receive_buffer() noexcept
{
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer)
        buffer = nothrow_chars(kMaxDatagram + 1);
    return buffer.get();
}

// Parses exactly len bytes; on failure logs the parser's reason.
json_object *parse_datagram(const char *buf, std::size_t len, bool *ok)
{
    json_tokener_error err = json_tokener_success;
    json_object *value = parse_json(buf, len, &err);
    *ok = err == json_tokener_success;
    if (!*ok)
        log_line("JSON error: %s\n", json_tokener_error_desc(err));
    return value;
}

void fail(Header &h, const char *message)
{
    log_line("%s", message);
    h.valid = false;
}

// Looks up a string field; a missing or non-string one fails with message.
const char *string_field(json_object *header, const char *key, Header &h, const char *message,
                         std::size_t *len = nullptr)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(header, key, &value) ||
        !json_object_is_type(value, json_type_string)) {
        fail(h, message);
        return nullptr;
    }
    if (len != nullptr)
        *len = static_cast<std::size_t>(json_object_get_string_len(value));
    return json_object_get_string(value);
}

// Every check runs, in order, so that each failure is logged.
Header check_structure(json_object *msg)
{
    Header h;
    json_object *header = nullptr;
    if (!json_object_object_get_ex(msg, "header", &header))
        fail(h, "Invalid Zorv header\n");

    h.version =
        string_field(header, "version", h, "Invalid 'version' in Zorv header\n", &h.version_len);
    h.source =
        string_field(header, "source", h, "Invalid 'source' in Zorv header\n", &h.source_len);
    if (!json_object_object_get_ex(header, "targets", &h.targets))
        h.targets = nullptr;
    if (!json_object_is_type(h.targets, json_type_array))
        fail(h, "Invalid 'targets' in Zorv header\n");
    h.devType =
        string_field(header, "devType", h, "Invalid 'devType' in Zorv header\n", &h.devType_len);
    h.msgType =
        string_field(header, "msgType", h, "Invalid 'msgType' in Zorv header\n", &h.msgType_len);
    h.action =
        string_field(header, "action", h, "Invalid 'action' in Zorv header\n", &h.action_len);
    h.cipher =
        string_field(header, "cipher", h, "Invalid 'cipher' in Zorv header\n", &h.cipher_len);
    h.signature = string_field(header, "signature", h, "Invalid 'signature' in Zorv header\n",
                               &h.signature_len);

    json_object *timestamp = nullptr;
    if (json_object_object_get_ex(header, "timestamp", &timestamp)) {
        if (json_object_is_type(timestamp, json_type_int))
            h.timestamp = json_object_get_int64(timestamp);
        else
            fail(h, "Invalid 'timestamp' in Zorv header\n");
    }
    return h;
}

// The same checks on the header that a scan found, with the same lines in
// the same order.
Header check_scanned_structure(const HeaderScan &scan)
{
    using Kind = HeaderScan::Kind;
    Header h;
    if (!scan.present)
        fail(h, "Invalid Zorv header\n");
    auto string_of = [&h](const HeaderScan::Field &f, const char *message, std::size_t *len) {
        if (f.kind != Kind::String) {
            fail(h, message);
            return static_cast<const char *>(nullptr);
        }
        *len = f.len;
        return f.text;
    };
    h.version = string_of(scan.version, "Invalid 'version' in Zorv header\n", &h.version_len);
    h.source = string_of(scan.source, "Invalid 'source' in Zorv header\n", &h.source_len);
    if (scan.targets.kind != Kind::Array)
        fail(h, "Invalid 'targets' in Zorv header\n");
    h.devType = string_of(scan.devType, "Invalid 'devType' in Zorv header\n", &h.devType_len);
    h.msgType = string_of(scan.msgType, "Invalid 'msgType' in Zorv header\n", &h.msgType_len);
    h.action = string_of(scan.action, "Invalid 'action' in Zorv header\n", &h.action_len);
    h.cipher = string_of(scan.cipher, "Invalid 'cipher' in Zorv header\n", &h.cipher_len);
    h.signature =
        string_of(scan.signature, "Invalid 'signature' in Zorv header\n", &h.signature_len);
    if (scan.timestamp.kind == Kind::Int)
        h.timestamp = scan.timestamp.integer;
    else if (scan.timestamp.kind != Kind::Absent)
        fail(h, "Invalid 'timestamp' in Zorv header\n");
    return h;
}

// Whether a header's source can be an address: exactly its length, and no
// NUL inside, which would leave a C caller holding a shorter address.
bool address_shaped(const char *source, std::size_t len)
{
    return source != nullptr && len == kAddrLen && std::memchr(source, '\0', len) == nullptr;
}

// The value checks, which are silent: the refusal, and the cipher code of
// a message that passes them.
int check_values(const Header &h, uint32_t *cipher_flag)
{
    *cipher_flag = 0;
    if (std::string_view(h.version, h.version_len) != kVersion)
        return Zorv_REFUSED_VERSION;
    if (!address_shaped(h.source, h.source_len))
        return Zorv_REFUSED_SOURCE;
    std::string_view cipher(h.cipher, h.cipher_len);
    if (cipher == kCipherNone)
        *cipher_flag = Zorv_CIPHER_NONE;
    else if (cipher == kCipherHmacSha256)
        *cipher_flag = Zorv_CIPHER_HMAC_SHA256;
    else
        return Zorv_REFUSED_CIPHER;
    return Zorv_REFUSED_NOTHING;
}

// The refusal of a datagram whose signature failed the early check, made
// from a scan without the tree, when the scan shows that the checks after
// a parse would pass up to the signature and refuse it there: a plain text
// whose header is whole and valid, signed "hmac-sha256", its signature the
// digits found. Anything else is left to the parse (nullopt), so that each
// refusal and each log line stays what the parse makes of it.
std::optional<Reading> refuse_forged(const char *buffer, std::size_t len, const EarlyVerdict &early)
{
    using Kind = HeaderScan::Kind;
    auto scan = scan_plain_header(buffer, len);
    if (!scan || !scan->present || !scan->object)
        return std::nullopt;
    const HeaderScan &h = *scan;
    auto is = [](const HeaderScan::Field &f, std::string_view text) {
        return f.kind == Kind::String && std::string_view(f.text, f.len) == text;
    };
    for (const HeaderScan::Field *f :
         {&h.version, &h.source, &h.devType, &h.msgType, &h.action, &h.cipher, &h.signature})
        if (f->kind != Kind::String)
            return std::nullopt;
    // A plain string holds no NUL: its length is the whole check of a source.
    if (h.targets.kind != Kind::Array ||
        (h.timestamp.kind != Kind::Absent && h.timestamp.kind != Kind::Int) ||
        !is(h.version, kVersion) || h.source.len != kAddrLen || !is(h.cipher, kCipherHmacSha256) ||
        !is(h.signature, std::string_view(early.digits, kSignatureHexLen)))
        return std::nullopt;
    Reading r;
    r.length = len;
    r.h.timestamp = h.timestamp.integer;
    // What the forger claims, for whoever asks who it was: in the buffer,
    // which lives as long as the call.
    r.h.source = h.source.text;
    r.h.source_len = h.source.len;
    r.cipher_flag = Zorv_CIPHER_HMAC_SHA256;
    r.refusal = Zorv_REFUSED_SIGNATURE;
    return r;
}

// The signature check after the parse: the early verdict when it was made
// on the header's own signature, else the whole check.
int verify_after_parse(const Zorv_businfo_t *bus, char *buffer, const Reading &r,
                       const EarlyVerdict &early)
{
    std::string_view signature(r.h.signature, r.h.signature_len);
    if (early.tried && r.cipher_flag == Zorv_CIPHER_HMAC_SHA256 &&
        signature == std::string_view(early.digits, kSignatureHexLen))
        return early.genuine ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_SIGNATURE;
    return verify_signature(bus, buffer, r.length, r.cipher_flag, signature);
}

// Parses and checks the len bytes of a datagram in buffer, which has room
// for one byte more (verification terminates the text and zeroes its
// signature in place). The signature is checked first: a datagram that a
// key of the bus did not sign is refused without its tree whenever that is
// what the parse would end in, so that forged traffic costs a scan and an
// HMAC rather than a tree.
Reading check_datagram(const Zorv_businfo_t *bus, char *buffer, std::size_t len, bool early_refusal)
{
    EarlyVerdict early = verify_before_parse(bus, buffer, len);
    if (early_refusal && early.tried && !early.genuine)
        if (auto refused = refuse_forged(buffer, len, early))
            return std::move(*refused);
    Reading r;
    r.length = len;
    // The parser yields NULL for a failed parse and for the text "null"
    // alike, hence the separate flag.
    bool parsed = false;
    r.msg.reset(parse_datagram(buffer, r.length, &parsed));
    if (!parsed) {
        r.refusal = Zorv_REFUSED_JSON;
        return r;
    }
    r.h = check_structure(r.msg.get());
    if (!r.h.valid) {
        r.refusal = Zorv_REFUSED_STRUCTURE;
        return r;
    }
    r.refusal = check_values(r.h, &r.cipher_flag);
    if (r.refusal == Zorv_REFUSED_NOTHING)
        r.refusal = verify_after_parse(bus, buffer, r, early);
    return r;
}

Reading read_datagram(const Zorv_businfo_t *bus, sockaddr_storage *from, socklen_t *fromlen)
{
    char *buffer = receive_buffer();
    ssize_t nread = -1;
    if (buffer == nullptr)
        errno = ENOMEM; // the datagram stays queued for the next read
    else
        nread = recvfrom(bus->sfd, buffer, kMaxDatagram, 0, reinterpret_cast<sockaddr *>(from),
                         fromlen);
    if (nread < 0) {
        Reading r;
        r.sys_errno = errno;
        r.refusal = Zorv_REFUSED_RECEIVE;
        return r;
    }
    return check_datagram(bus, buffer, static_cast<std::size_t>(nread), true);
}

// Writes a reading into a cleared message record whose sender is filled:
// the one form of Zorv_read_msg's result.
bool fill_msg(Reading &r, Zorv_msg_t *msg)
{
    msg->refusal = r.refusal;
    msg->length = r.length;
    if (r.refusal == Zorv_REFUSED_RECEIVE) {
        msg->senderlen = 0;
        msg->sys_errno = r.sys_errno;
        return false;
    }
    if (r.refusal != Zorv_REFUSED_NOTHING)
        return false;
    msg->version = r.h.version;
    msg->source = r.h.source;
    msg->jtargets = r.h.targets;
    msg->msgType = r.h.msgType;
    msg->devType = r.h.devType;
    msg->action = r.h.action;
    msg->cipher = r.h.cipher;
    msg->cipher_flag = r.cipher_flag;
    msg->signature = r.h.signature;
    msg->timestamp = clamp_to_time(r.h.timestamp);
    msg->jmsg = r.msg.release();
    return true;
}

// The calling thread's buffers for batched reads, grown to the largest
// batch that the thread asked for. Each datagram is received into two
// pieces: its first kHead bytes into a packed area where the records lie
// side by side, the rest into a datagram's room of its own. Small messages
// thus fill a few adjacent pages (rather than one page 64 KiB apart from
// the next, all in the same cache sets), and the rooms are only touched by
// datagrams that need them, so that a batch of small messages costs address
// space rather than memory.
struct Batch {
    static constexpr std::size_t kHead = 2048;
    // Room for the terminator that verification writes after the text.
    static constexpr std::size_t kHeadSlot = kHead + 64;
    static constexpr std::size_t kRoom = kMaxDatagram + 1;

    std::unique_ptr<char[]> heads;
    std::unique_ptr<char[]> rooms;
    std::size_t capacity = 0; // records that both have room for
    mmsghdr headers[Zorv_READ_MSGS_MAX];
    iovec slices[Zorv_READ_MSGS_MAX][2];
    sockaddr_storage senders[Zorv_READ_MSGS_MAX];

    char *head(std::size_t i) const noexcept { return heads.get() + i * kHeadSlot; }
    char *room(std::size_t i) const noexcept { return rooms.get() + i * kRoom; }

    // Room for count records; false when it cannot be had.
    bool reserve(std::size_t count)
    {
        if (count <= capacity)
            return true;
        std::unique_ptr<char[]> h(nothrow_chars(count * kHeadSlot));
        std::unique_ptr<char[]> r(nothrow_chars(count * kRoom));
        if (!h || !r)
            return false;
        heads = std::move(h);
        rooms = std::move(r);
        capacity = count;
        return true;
    }

    // The whole text of datagram i of len bytes, in one piece: in its head
    // when it fits there, else in its room, the head copied before the rest.
    char *text(std::size_t i, std::size_t len) const noexcept
    {
        if (len <= kHead)
            return head(i);
        std::memcpy(room(i), head(i), kHead);
        return room(i);
    }
};

Batch *thread_batch()
{
    thread_local std::unique_ptr<Batch> batch;
    if (!batch)
        batch.reset(new (std::nothrow) Batch);
    return batch.get();
}

// One recvmmsg into the thread's batch: the datagrams received, or -1 with
// errno set. Waits for the first when the socket blocks, and takes only
// what is queued after it.
int receive_batch(const Zorv_businfo_t *bus, Batch &b, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        b.slices[i][0] = iovec{b.head(i), Batch::kHead};
        b.slices[i][1] = iovec{b.room(i) + Batch::kHead, kMaxDatagram - Batch::kHead};
        b.headers[i] = mmsghdr{};
        b.headers[i].msg_hdr.msg_name = &b.senders[i];
        b.headers[i].msg_hdr.msg_namelen = sizeof b.senders[i];
        b.headers[i].msg_hdr.msg_iov = b.slices[i];
        b.headers[i].msg_hdr.msg_iovlen = 2;
    }
    return recvmmsg(bus->sfd, b.headers, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
}

constexpr const char *kRefusalTexts[] = {
    "accepted",              // Zorv_REFUSED_NOTHING
    "receive error",         // Zorv_REFUSED_RECEIVE
    "not a JSON text",       // Zorv_REFUSED_JSON
    "malformed header",      // Zorv_REFUSED_STRUCTURE
    "unknown version",       // Zorv_REFUSED_VERSION
    "bad source address",    // Zorv_REFUSED_SOURCE
    "unknown cipher",        // Zorv_REFUSED_CIPHER
    "no key for the cipher", // Zorv_REFUSED_NO_KEY
    "bad signature",         // Zorv_REFUSED_SIGNATURE
    "replay",                // Zorv_REFUSED_REPLAY
};
static_assert(std::size(kRefusalTexts) == Zorv_REFUSED_REPLAY + 1, "a text for every code");

} // namespace

Reading check_reading(const Zorv_businfo_t *bus, char *buffer, std::size_t len)
{
    return check_datagram(bus, buffer, len, true);
}

Header check_scanned_header(const HeaderScan &scan) { return check_scanned_structure(scan); }

int check_header_values(const Header &h, uint32_t *cipher_flag)
{
    return check_values(h, cipher_flag);
}

void claimed_source(const Header &h, char *claimed)
{
    claimed[0] = '\0';
    if (!address_shaped(h.source, h.source_len))
        return;
    std::memcpy(claimed, h.source, kAddrLen);
    claimed[kAddrLen] = '\0';
}

CheckOutcome check_outcome(const Zorv_businfo_t *bus, char *buffer, std::size_t len,
                           bool early_refusal)
{
    Reading r = check_datagram(bus, buffer, len, early_refusal);
    return {r.refusal, r.h.valid, r.cipher_flag, r.h.timestamp, std::move(r.msg)};
}

} // namespace zorv::detail

bool Zorv_read_bus(const Zorv_businfo_t *bus, json_object **jmsg, const char **version,
                   const char **source, json_object **jtargets, const char **msgType,
                   const char **devType, const char **action, const char **cipher,
                   uint32_t *cipher_flag, const char **signature, time_t *timestamp)
try {
    zorv::detail::Reading r = zorv::detail::read_datagram(bus, nullptr, nullptr);
    // The outputs are written as far as the datagram got: nothing after a
    // receive error, the message alone after a JSON error.
    if (r.refusal == Zorv_REFUSED_RECEIVE)
        return false;
    *jmsg = nullptr;
    if (r.refusal == Zorv_REFUSED_JSON)
        return false;
    *timestamp = zorv::detail::clamp_to_time(r.h.timestamp);
    if (r.h.valid)
        *cipher_flag = r.cipher_flag;
    if (r.refusal != Zorv_REFUSED_NOTHING) {
        // Nothing that pointed into the released message stays behind.
        *version = *source = *msgType = *devType = *action = *cipher = *signature = nullptr;
        *jtargets = nullptr;
        return false;
    }
    *version = r.h.version;
    *source = r.h.source;
    *jtargets = r.h.targets;
    *msgType = r.h.msgType;
    *devType = r.h.devType;
    *action = r.h.action;
    *cipher = r.h.cipher;
    *signature = r.h.signature;
    *jmsg = r.msg.release();
    return true;
}
ZORV_BOUNDARY(false)

bool Zorv_read_msg(const Zorv_businfo_t *bus, Zorv_msg_t *msg)
try {
    *msg = Zorv_msg_t{};
    msg->senderlen = sizeof msg->sender;
    zorv::detail::Reading r = zorv::detail::read_datagram(bus, &msg->sender, &msg->senderlen);
    return zorv::detail::fill_msg(r, msg);
}
ZORV_BOUNDARY(zorv::detail::no_memory_batch(msg, 1) == 0)

namespace zorv::detail {
namespace {

// Zorv_read_msgs, and the claimed sources when claimed is not NULL.
std::size_t read_msgs(const Zorv_businfo_t *bus, Zorv_msg_t *msgs,
                      char (*claimed)[Zorv_ADDR_LEN + 1], std::size_t count)
{
    count = std::min<std::size_t>(count, Zorv_READ_MSGS_MAX);
    if (count == 0)
        return 0;
    Batch *batch = thread_batch();
    int received = -1;
    if (batch == nullptr || !batch->reserve(count))
        errno = ENOMEM;
    else
        received = receive_batch(bus, *batch, count);
    if (received <= 0) {
        Reading r;
        r.sys_errno = received < 0 ? errno : EAGAIN;
        r.refusal = Zorv_REFUSED_RECEIVE;
        msgs[0] = Zorv_msg_t{};
        fill_msg(r, &msgs[0]);
        if (claimed != nullptr)
            claimed[0][0] = '\0';
        return 1;
    }
    const auto n = static_cast<std::size_t>(received);
    for (std::size_t i = 0; i < n; ++i) {
        const msghdr &h = batch->headers[i].msg_hdr;
        Zorv_msg_t &msg = msgs[i];
        msg = Zorv_msg_t{};
        std::memcpy(&msg.sender, &batch->senders[i], sizeof msg.sender);
        msg.senderlen = h.msg_namelen;
        const std::size_t len = batch->headers[i].msg_len;
        Reading r = check_datagram(bus, batch->text(i, len), len, true);
        if (claimed != nullptr)
            claimed_source(r.h, claimed[i]);
        fill_msg(r, &msg);
    }
    return n;
}

} // namespace

std::size_t no_memory_batch(Zorv_msg_t *msgs, std::size_t count) noexcept
{
    if (count == 0)
        return 0;
    msgs[0] = Zorv_msg_t{};
    msgs[0].refusal = Zorv_REFUSED_RECEIVE;
    msgs[0].sys_errno = ENOMEM;
    return 1;
}

} // namespace zorv::detail

size_t Zorv_read_msgs(const Zorv_businfo_t *bus, Zorv_msg_t *msgs, size_t count)
try {
    return zorv::detail::read_msgs(bus, msgs, nullptr, count);
}
ZORV_BOUNDARY(zorv::detail::no_memory_batch(msgs, count))

size_t Zorv_read_msgs_claimed(const Zorv_businfo_t *bus, Zorv_msg_t *msgs,
                              char (*claimed)[Zorv_ADDR_LEN + 1], size_t count)
try {
    return zorv::detail::read_msgs(bus, msgs, claimed, count);
}
ZORV_BOUNDARY(zorv::detail::no_memory_batch(msgs, count))

void Zorv_msg_release(Zorv_msg_t *msg)
try {
    if (msg == nullptr)
        return;
    json_object_put(msg->jmsg);
    *msg = Zorv_msg_t{};
}
ZORV_BOUNDARY()

const char *Zorv_refusal_text(int refusal)
try {
    if (refusal < 0 || static_cast<std::size_t>(refusal) >= std::size(zorv::detail::kRefusalTexts))
        return "unknown refusal";
    return zorv::detail::kRefusalTexts[refusal];
}
ZORV_BOUNDARY("unknown refusal")
