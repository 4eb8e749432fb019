// SPDX-License-Identifier: MIT
// zorv_bench.cpp - what the library's sends, receives and key derivation
// cost, each beside two floors:
//  - the floor: the same message built, serialized, signed, sent, received,
//    parsed, looked up and verified directly with json-c, Nettle and the
//    socket calls, step by step as a program without the library would;
//  - the wire floor: a text that is already built, on which only the work
//    that no sender or receiver of this format can avoid remains: the HMAC
//    and its hex over the text and the sendto; the recv, the parse with a
//    kept tokener, the header lookups, the HMAC and the compare;
//  - the transport floor: no JSON at all, the signature at a known place:
//    the HMAC and the sendto; the recv and the HMAC with its compare. What
//    the kernel and the cipher cost, which no receiver goes below.
// All run in one binary, interleaved, so that their ratios hold on a busy
// machine; the ratios are printed after the run.
//
// Opens bus sockets, so it runs only inside the private-bus namespace:
//   scripts/private-bus build/bench/zorv_bench [benchmark flags]
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <nettle/base16.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "signature.hpp"
#include "alloc_count.hpp"
#include "bench_report.hpp"
#include "internal.hpp"
#include "private_netns.hpp"
#include "zorv.h"

namespace zorv_bench {

// The library's internal operations, which these checks reach directly.
using namespace zorv::detail;

namespace {

// Only ever on the private bus that the harness makes.
constexpr const char *kGroup = "239.255.42.17";
constexpr const char *kRoundTripPort = "7431";
constexpr const char *kSendPort = "7432";
constexpr const char *kCapacityPort = "7433";

constexpr const char *kTarget = "00000000-0000-4000-8000-0000000000aa";
constexpr const char *kMsgType = "notify";
constexpr const char *kAction = "alive";
constexpr const char *kPassphrase = "benchmark pass phrase";
constexpr const char kPlaceholder[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr int kNesting = 32;

// What a body holds: the alive notification's own, numeric readings (the
// objects, integers, doubles and booleans of a sensor report), or one long
// string (a blob of text).
enum class Kind { Alive, Readings, String };

struct BodySpec {
    const char *label; // the case name's last part
    Kind kind;
    std::size_t size; // bytes of compact JSON; the alive body has its own
};

constexpr std::size_t kKiB = 1024;

constexpr BodySpec kBodies[] = {
    {"small", Kind::Alive, 0},
    {"readings/1K", Kind::Readings, kKiB},
    {"readings/4K", Kind::Readings, 4 * kKiB},
    {"readings/16K", Kind::Readings, 16 * kKiB},
    {"readings/60K", Kind::Readings, 60 * kKiB},
    {"string/1K", Kind::String, kKiB},
    {"string/4K", Kind::String, 4 * kKiB},
    {"string/16K", Kind::String, 16 * kKiB},
    {"string/60K", Kind::String, 60 * kKiB},
};
constexpr std::size_t kBodyCount = std::size(kBodies);

// Receive capacity is measured on these bodies, with a short queue and,
// for those of kDeepBodies, with a deep one.
constexpr std::size_t kCapacityBodies[] = {0, 4, 8};
constexpr std::size_t kDeepBodies[] = {0, 1};
constexpr int kShallow = 32;
constexpr int kDeep = 4096;
// What one batched read takes at most.
constexpr int kBatch = Zorv_READ_MSGS_MAX;

enum class Order { List, Vector }; // Zorv_write_busl's header order or Zorv_write_busv's

struct Setup {
    Zorv_businfo_t rt{};       // loop-back on: what is sent comes back to it
    Zorv_businfo_t quiet{};    // loop-back off: sends that nobody queues
    Zorv_businfo_t capacity{}; // fed by a flooding thread
    Zorv_security_t security{};
    unsigned char key[kKeyLen]{};
    Zorv_devinfo_t device{};
    const char *targets[2] = {kTarget, nullptr};
    // Offset of the signature value in the text, which is the same for
    // every message of one header order: the floors know their layout.
    std::size_t sig_offset[2] = {0, 0};
};

Setup g;

char g_rbuf[kMaxDatagram + 1];

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};
using TokenerPtr = std::unique_ptr<json_tokener, TokenerFree>;

void hmac(const void *data, std::size_t len, uint8_t digest[SHA256_DIGEST_SIZE])
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, kKeyLen, g.key);
    hmac_sha256_update(&ctx, len, static_cast<const uint8_t *>(data));
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

std::size_t plain_length(json_object *obj)
{
    return std::strlen(json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN));
}

// Readings, padded so that the compact text has exactly size bytes. The
// length is kept as readings are added (compact texts just concatenate),
// so that making the largest body does not serialize it a thousand times.
JsonPtr make_readings(std::size_t size)
{
    JsonPtr body(json_object_new_object());
    json_object *readings = json_object_new_array();
    json_object_object_add(body.get(), "readings", readings);
    json_object_object_add(body.get(), "pad", json_object_new_string(""));
    std::size_t length = plain_length(body.get());
    for (int i = 0;; ++i) {
        JsonPtr r(json_object_new_object());
        json_object_object_add(r.get(), "id", json_object_new_int(i));
        std::string name = "probe-" + std::to_string(i);
        json_object_object_add(r.get(), "name", json_object_new_string(name.c_str()));
        json_object_object_add(r.get(), "value", json_object_new_double(21.25 + i % 7));
        json_object_object_add(r.get(), "ok", json_object_new_boolean(i % 3 != 0));
        std::size_t added = plain_length(r.get()) + (i > 0 ? 1 : 0);
        if (length + added > size)
            break;
        length += added;
        json_object_array_add(readings, r.release());
    }
    json_object_object_add(body.get(), "pad",
                           json_object_new_string(std::string(size - length, 'x').c_str()));
    return body;
}

// One string of prose, so that the compact text has exactly size bytes.
JsonPtr make_string(std::size_t size)
{
    constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog 0123456789 ";
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "text", json_object_new_string(""));
    std::string text;
    for (std::size_t n = size - plain_length(body.get()); text.size() < n;)
        text += kWords.substr(0, std::min(kWords.size(), n - text.size()));
    json_object_object_add(body.get(), "text", json_object_new_string(text.c_str()));
    return body;
}

JsonPtr make_body(const BodySpec &spec)
{
    switch (spec.kind) {
    case Kind::Alive: {
        JsonPtr body(json_object_new_object());
        json_object_object_add(body.get(), "timeout", json_object_new_int64(120));
        return body;
    }
    case Kind::Readings:
        return make_readings(spec.size);
    case Kind::String:
        return make_string(spec.size);
    }
    return nullptr;
}

JsonPtr g_bodies[kBodyCount];
// Each body as the JSON text that the library writes of it: what a
// program on the view path sends.
std::string g_body_texts[kBodyCount];

// The floor's message: the same header, in the same order, as the library's.
struct Built {
    JsonPtr msg;
    char *text = nullptr;
    std::size_t len = 0;
};

Built floor_build(Order order, bool sign, json_object *body, bool write_digest = true)
{
    const Zorv_devinfo_t &dev = g.device;
    json_object *header = json_object_new_object();
    json_object_object_add(header, "version", json_object_new_string("0.4"));
    json_object *targets = json_object_new_array();
    for (const char *const *t = g.targets; *t != nullptr; ++t)
        json_object_array_add(targets, json_object_new_string(*t));
    if (order == Order::List) {
        json_object_object_add(header, "targets", targets);
        json_object_object_add(header, "source", json_object_new_string(dev.addr));
    } else {
        json_object_object_add(header, "source", json_object_new_string(dev.addr));
        json_object_object_add(header, "targets", targets);
    }
    json_object_object_add(header, "devType", json_object_new_string(dev.devType));
    json_object_object_add(header, "msgType", json_object_new_string(kMsgType));
    json_object_object_add(header, "action", json_object_new_string(kAction));
    json_object_object_add(header, "cipher", json_object_new_string(sign ? "hmac-sha256" : "none"));
    json_object_object_add(header, "signature", json_object_new_string(sign ? kPlaceholder : ""));
    json_object_object_add(header, "timestamp",
                           json_object_new_int64(static_cast<int64_t>(std::time(nullptr))));
    Built b;
    b.msg.reset(json_object_new_object());
    json_object_object_add(b.msg.get(), "header", header);
    if (body != nullptr)
        json_object_object_add(b.msg.get(), "body", body);
    int flags = JSON_C_TO_STRING_PLAIN | (order == Order::List ? JSON_C_TO_STRING_NOZERO : 0);
    b.text = const_cast<char *>(json_object_to_json_string_length(b.msg.get(), flags, &b.len));
    if (sign && write_digest) {
        uint8_t digest[SHA256_DIGEST_SIZE];
        hmac(b.text, b.len, digest);
        base16_encode_update(b.text + g.sig_offset[static_cast<int>(order)], SHA256_DIGEST_SIZE,
                             digest);
    }
    return b;
}

bool send_text(const Zorv_businfo_t &bus, const char *text, std::size_t len)
{
    return sendto(bus.sfd, text, len, 0, reinterpret_cast<const sockaddr *>(&bus.addr),
                  bus.addrlen) == static_cast<ssize_t>(len);
}

bool floor_send(const Zorv_businfo_t &bus, Order order, bool sign, json_object *body)
{
    Built b = floor_build(order, sign, body);
    return send_text(bus, b.text, b.len);
}

const char *string_of(json_object *header, const char *key, bool &ok)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(header, key, &v) || !json_object_is_type(v, json_type_string)) {
        ok = false;
        return nullptr;
    }
    return json_object_get_string(v);
}

// The header lookups and value checks that the library makes; the
// signature string of a message that passes them.
const char *check_header(json_object *msg, bool sign)
{
    bool ok = true;
    json_object *header = nullptr;
    ok = json_object_object_get_ex(msg, "header", &header);
    const char *version = string_of(header, "version", ok);
    const char *source = string_of(header, "source", ok);
    json_object *targets = nullptr;
    ok = json_object_object_get_ex(header, "targets", &targets) &&
         json_object_is_type(targets, json_type_array) && ok;
    string_of(header, "devType", ok);
    string_of(header, "msgType", ok);
    string_of(header, "action", ok);
    const char *cipher = string_of(header, "cipher", ok);
    const char *signature = string_of(header, "signature", ok);
    json_object *ts = nullptr;
    if (json_object_object_get_ex(header, "timestamp", &ts))
        ok = json_object_is_type(ts, json_type_int) && ok;
    benchmark::DoNotOptimize(json_object_get_int64(ts));
    if (!ok || std::strcmp(version, "0.4") != 0 || std::strlen(source) != kAddrLen)
        return nullptr;
    if (!sign)
        return std::strcmp(cipher, "none") == 0 && signature[0] == '\0' ? signature : nullptr;
    if (std::strcmp(cipher, "hmac-sha256") != 0 || std::strlen(signature) != kSignatureHexLen)
        return nullptr;
    return signature;
}

bool digest_matches(const char *signature, const uint8_t digest[SHA256_DIGEST_SIZE])
{
    uint8_t claimed[SHA256_DIGEST_SIZE];
    base16_decode_ctx dec;
    base16_decode_init(&dec);
    std::size_t out = sizeof claimed;
    return base16_decode_update(&dec, &out, claimed, kSignatureHexLen, signature) == 1 &&
           memeql_sec(claimed, digest, SHA256_DIGEST_SIZE) != 0;
}

// The parse, the header lookups and value checks that the library makes on
// the n bytes of buf, and for a signed message the zeroing and the HMAC.
bool floor_check(char *buf, std::size_t n, bool sign, std::size_t sig_offset)
{
    TokenerPtr tok(json_tokener_new_ex(kNesting));
    JsonPtr msg(json_tokener_parse_ex(tok.get(), buf, static_cast<int>(n)));
    if (json_tokener_get_error(tok.get()) != json_tokener_success)
        return false;
    tok.reset();
    const char *signature = check_header(msg.get(), sign);
    if (signature == nullptr)
        return false;
    if (!sign)
        return true;
    std::memset(buf + sig_offset, '0', kSignatureHexLen);
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac(buf, n, digest);
    return digest_matches(signature, digest);
}

// recv, then floor_check.
bool floor_receive(const Zorv_businfo_t &bus, bool sign, std::size_t sig_offset)
{
    ssize_t n = recv(bus.sfd, g_rbuf, kMaxDatagram, 0);
    return n >= 0 && floor_check(g_rbuf, static_cast<std::size_t>(n), sign, sig_offset);
}

// The wire floor's state: what any implementation may keep across messages
// (a keyed HMAC context, a tokener), so that only per-message work is left.
struct Wire {
    hmac_sha256_ctx keyed{};
    TokenerPtr tok{json_tokener_new_ex(kNesting)};
    // The texts, already built and signed: one per cipher and body.
    std::string text[2][kBodyCount];
    // The signed texts with one digit of the signature changed.
    std::string forged[kBodyCount];

    void digest(const char *data, std::size_t len, uint8_t out[SHA256_DIGEST_SIZE])
    {
        // Nettle's digest leaves the context keyed for the next message.
        hmac_sha256_update(&keyed, len, reinterpret_cast<const uint8_t *>(data));
        hmac_sha256_digest(&keyed, SHA256_DIGEST_SIZE, out);
    }
};

// Made by set_up: a tokener cannot be made before main.
std::unique_ptr<Wire> g_wire_holder;
Wire &wire() { return *g_wire_holder; }

// Signs the built text again (over its placeholder) and sends it.
bool wire_send(const Zorv_businfo_t &bus, bool sign, std::string &text)
{
    if (sign) {
        char *sig = text.data() + g.sig_offset[static_cast<int>(Order::List)];
        std::memset(sig, '0', kSignatureHexLen);
        uint8_t digest[SHA256_DIGEST_SIZE];
        wire().digest(text.data(), text.size(), digest);
        base16_encode_update(sig, SHA256_DIGEST_SIZE, digest);
    }
    return send_text(bus, text.data(), text.size());
}

// The wire floor's parse with the kept tokener, the lookups and the HMAC.
bool wire_check(char *buf, std::size_t n, bool sign)
{
    json_tokener_reset(wire().tok.get());
    JsonPtr msg(json_tokener_parse_ex(wire().tok.get(), buf, static_cast<int>(n)));
    if (json_tokener_get_error(wire().tok.get()) != json_tokener_success)
        return false;
    const char *signature = check_header(msg.get(), sign);
    if (signature == nullptr)
        return false;
    if (!sign)
        return true;
    std::memset(buf + g.sig_offset[static_cast<int>(Order::List)], '0', kSignatureHexLen);
    uint8_t digest[SHA256_DIGEST_SIZE];
    wire().digest(buf, n, digest);
    return digest_matches(signature, digest);
}

bool wire_receive(const Zorv_businfo_t &bus, bool sign)
{
    ssize_t n = recv(bus.sfd, g_rbuf, kMaxDatagram, 0);
    return n >= 0 && wire_check(g_rbuf, static_cast<std::size_t>(n), sign);
}

// The transport floor's send: the HMAC over the ready text with its
// placeholder, written in place, and the sendto.
bool transport_send(const Zorv_businfo_t &bus, bool sign, std::string &text)
{
    return wire_send(bus, sign, text);
}

// The transport floor's check: the signature taken from its known place,
// the place zeroed, the HMAC and the compare; nothing of the JSON.
bool transport_check(char *buf, std::size_t n, bool sign)
{
    if (!sign)
        return n > 0;
    const std::size_t offset = g.sig_offset[static_cast<int>(Order::List)];
    if (n < offset + kSignatureHexLen)
        return false;
    char claimed[kSignatureHexLen];
    std::memcpy(claimed, buf + offset, sizeof claimed);
    std::memset(buf + offset, '0', kSignatureHexLen);
    uint8_t digest[SHA256_DIGEST_SIZE];
    wire().digest(buf, n, digest);
    return digest_matches(claimed, digest);
}

bool transport_receive(const Zorv_businfo_t &bus, bool sign)
{
    ssize_t n = recv(bus.sfd, g_rbuf, kMaxDatagram, 0);
    return n >= 0 && transport_check(g_rbuf, static_cast<std::size_t>(n), sign);
}

// Buffers of a recvmmsg of the floors: the batch that a raw receiver
// takes at once.
struct RawBatch {
    std::vector<char> bytes = std::vector<char>(static_cast<std::size_t>(kBatch) * kSlot);
    mmsghdr headers[kBatch]{};
    iovec slices[kBatch]{};
    static constexpr std::size_t kSlot = kMaxDatagram + 1;

    char *slot(int i) { return bytes.data() + static_cast<std::size_t>(i) * kSlot; }

    // Receives up to count datagrams (the first waited for); the number, or
    // -1.
    int receive(int fd, int count)
    {
        for (int i = 0; i < count; ++i) {
            slices[i] = iovec{slot(i), kMaxDatagram};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &slices[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        return recvmmsg(fd, headers, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
    }
};

std::unique_ptr<RawBatch> g_raw_batch;

// recvmmsg of up to count, each taken through check; the number read, 0
// when any fails.
template <typename Check>
int raw_batch_receive(const Zorv_businfo_t &bus, int count, Check check)
{
    int n = g_raw_batch->receive(bus.sfd, std::min(count, kBatch));
    for (int i = 0; i < n; ++i)
        if (!check(g_raw_batch->slot(i), g_raw_batch->headers[i].msg_len))
            return 0;
    return std::max(n, 0);
}

struct Read {
    json_object *jmsg = nullptr;
    const char *version, *source, *msgType, *devType, *action, *cipher, *signature;
    json_object *jtargets;
    uint32_t cipher_flag;
    time_t timestamp;
};

bool lib_receive(const Zorv_businfo_t &bus)
{
    Read r;
    bool ok =
        Zorv_read_bus(&bus, &r.jmsg, &r.version, &r.source, &r.jtargets, &r.msgType, &r.devType,
                      &r.action, &r.cipher, &r.cipher_flag, &r.signature, &r.timestamp);
    if (ok)
        json_object_put(r.jmsg);
    return ok;
}

// Zorv_read_msgs of up to count; the number read, 0 when any is refused.
int lib_batch_receive(const Zorv_businfo_t &bus, int count)
{
    Zorv_msg_t msgs[kBatch];
    std::size_t n = Zorv_read_msgs(&bus, msgs, static_cast<std::size_t>(std::min(count, kBatch)));
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
        ok = ok && msgs[i].refusal == Zorv_REFUSED_NOTHING;
        Zorv_msg_release(&msgs[i]);
    }
    return ok ? static_cast<int>(n) : 0;
}

// The view path: a datagram read into a kept buffer, no tree; and a body
// sent as its text.
char g_vbuf[kMaxDatagram];

bool view_receive(const Zorv_businfo_t &bus)
{
    Zorv_view_t v;
    return Zorv_read_view(&bus, g_vbuf, sizeof g_vbuf, &v);
}

// The area of a batched read of views: room for a whole batch of any size,
// of which the small datagrams touch only the first pages of each room.
std::unique_ptr<char[]> g_varea;
constexpr std::size_t kVareaSize = std::size_t{kBatch} * 65536;

int view_batch_receive(const Zorv_businfo_t &bus, int count)
{
    Zorv_view_t views[kBatch];
    std::size_t n = Zorv_read_views(&bus, g_varea.get(), kVareaSize, views,
                                    static_cast<std::size_t>(std::min(count, kBatch)));
    for (std::size_t i = 0; i < n; ++i)
        if (views[i].refusal != Zorv_REFUSED_NOTHING)
            return 0;
    return static_cast<int>(n);
}

bool view_send(const Zorv_businfo_t &bus, std::size_t body)
{
    const std::string &text = g_body_texts[body];
    return Zorv_send_text(&bus, &g.device, kMsgType, kAction, text.data(), text.size(), g.targets,
                          nullptr) == Zorv_OK;
}

bool lib_send(const Zorv_businfo_t &bus, Order order, json_object *body)
{
    if (order == Order::List)
        return Zorv_write_busl(&bus, &g.device, kMsgType, kAction, body, kTarget, nullptr);
    return Zorv_write_busv(&bus, &g.device, kMsgType, kAction, body, g.targets);
}

void drain(int fd)
{
    while (recv(fd, g_rbuf, kMaxDatagram, MSG_DONTWAIT) >= 0) {
    }
}

// Runs op per iteration; records the bytes and the allocations per operation.
template <typename Op>
void measure(benchmark::State &state, std::size_t bytes, Op op)
{
    AllocCount before = alloc_count();
    for (auto _ : state) {
        if (!op()) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    AllocCount after = alloc_count();
    auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["allocs"] = static_cast<double>(after.calls - before.calls) / n;
    state.counters["alloc_bytes"] = static_cast<double>(after.bytes - before.bytes) / n;
}

// Holds a body for one more operation: the send releases one reference.
json_object *lend(std::size_t i) { return json_object_get(g_bodies[i].get()); }

void set_cipher(bool sign)
{
    g.device.sendCipher = sign ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
}

// Receive capacity: the receiving side alone, reading a queue that is
// never empty, so that what it reads per second is what one core can take.
// Each iteration queues depth messages while the clock stands and reads
// them; op reads up to the count it is given and says how many it read (0
// for a failure).
template <typename Op>
void measure_capacity(benchmark::State &state, const std::string &text, int depth, Op op)
{
    AllocCount allocated{};
    for (auto _ : state) {
        state.PauseTiming();
        bool queued = true;
        for (int i = 0; i < depth && queued; ++i)
            queued = send_text(g.capacity, text.data(), text.size());
        AllocCount before = alloc_count();
        state.ResumeTiming();
        bool ok = queued;
        for (int left = depth; left > 0 && ok;) {
            int n = op(left);
            ok = n > 0;
            left -= n;
        }
        state.PauseTiming();
        AllocCount after = alloc_count();
        allocated.calls += after.calls - before.calls;
        allocated.bytes += after.bytes - before.bytes;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    auto n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) * depth;
    state.SetBytesProcessed(state.iterations() * depth * static_cast<int64_t>(text.size()));
    state.counters["batch"] = depth;
    state.counters["allocs"] = static_cast<double>(allocated.calls) / n;
    state.counters["alloc_bytes"] = static_cast<double>(allocated.bytes) / n;
}

// One message at a time, as a reader of one datagram per call.
template <typename Read>
auto one_by_one(Read read)
{
    return [read](int) { return read() ? 1 : 0; };
}

// The capacity cases: queue depth, bodies, and whether they are read in
// batches.
enum class Reading { One, Batched, Forged };

struct CapacityCase {
    std::string name;
    std::size_t body;
    int depth;
    Reading reading;
};

std::vector<CapacityCase> capacity_cases()
{
    std::vector<CapacityCase> cases;
    for (std::size_t i : kCapacityBodies)
        cases.push_back(
            {std::string("capacity/q32/signed/") + kBodies[i].label, i, kShallow, Reading::One});
    for (std::size_t i : kDeepBodies)
        cases.push_back(
            {std::string("capacity/q4096/signed/") + kBodies[i].label, i, kDeep, Reading::One});
    for (std::size_t i : kDeepBodies)
        cases.push_back(
            {std::string("batched/q4096/signed/") + kBodies[i].label, i, kDeep, Reading::Batched});
    // Datagrams whose signature no key made, beside the genuine ones above.
    for (std::size_t i : kCapacityBodies)
        cases.push_back(
            {std::string("forged/q32/signed/") + kBodies[i].label, i, kShallow, Reading::Forged});
    return cases;
}

// The operations, ciphers and bodies of the cases, as the table lists them.
std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    for (const char *op : {"send_busl", "send_busv", "receive", "roundtrip"})
        for (const char *cipher : {"unsigned", "signed"})
            for (const BodySpec &b : kBodies)
                names.push_back(std::string(op) + "/" + cipher + "/" + b.label);
    for (const CapacityCase &c : capacity_cases())
        names.push_back(c.name);
    names.push_back("pbkdf2");
    return names;
}

void register_all()
{
    using benchmark::RegisterBenchmark;
    auto reg = [](const std::string &name, auto fn) {
        RegisterBenchmark(name.c_str(), fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
    };
    for (bool sign : {false, true}) {
        const std::string cipher = sign ? "signed" : "unsigned";
        for (std::size_t i = 0; i < kBodyCount; ++i) {
            const std::string body = kBodies[i].label;
            std::string *built = &wire().text[sign][i];
            const std::size_t bytes = built->size();
            for (Order order : {Order::List, Order::Vector}) {
                const std::string what =
                    std::string(order == Order::List ? "send_busl/" : "send_busv/") + cipher + "/" +
                    body;
                reg("lib/" + what, [=](benchmark::State &st) {
                    set_cipher(sign);
                    measure(st, bytes, [&] { return lib_send(g.quiet, order, lend(i)); });
                });
                reg("floor/" + what, [=](benchmark::State &st) {
                    measure(st, bytes, [&] { return floor_send(g.quiet, order, sign, lend(i)); });
                });
                reg("wire/" + what, [=](benchmark::State &st) {
                    measure(st, bytes, [&] { return wire_send(g.quiet, sign, *built); });
                });
                if (order == Order::Vector) {
                    // The send of a body text, in the header order of Zorv_send.
                    reg("view/" + what, [=](benchmark::State &st) {
                        set_cipher(sign);
                        measure(st, bytes, [&] { return view_send(g.quiet, i); });
                    });
                    reg("transport/" + what, [=](benchmark::State &st) {
                        measure(st, bytes, [&] { return transport_send(g.quiet, sign, *built); });
                    });
                }
            }

            // A datagram is put on the looped-back socket in each iteration,
            // by the same sendto on every side.
            const std::string recv_what = "receive/" + cipher + "/" + body;
            auto put = [=] { return send_text(g.rt, built->data(), built->size()); };
            const std::size_t offset = g.sig_offset[static_cast<int>(Order::List)];
            reg("lib/" + recv_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] { return put() && lib_receive(g.rt); });
            });
            reg("floor/" + recv_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] { return put() && floor_receive(g.rt, sign, offset); });
            });
            reg("wire/" + recv_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] { return put() && wire_receive(g.rt, sign); });
            });
            reg("transport/" + recv_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] { return put() && transport_receive(g.rt, sign); });
            });
            reg("view/" + recv_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] { return put() && view_receive(g.rt); });
            });

            // Write and read back: what one message costs from end to end.
            const std::string rt_what = "roundtrip/" + cipher + "/" + body;
            reg("lib/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                set_cipher(sign);
                measure(st, bytes,
                        [&] { return lib_send(g.rt, Order::List, lend(i)) && lib_receive(g.rt); });
            });
            reg("floor/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] {
                    return floor_send(g.rt, Order::List, sign, lend(i)) &&
                           floor_receive(g.rt, sign, offset);
                });
            });
            reg("wire/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes,
                        [&] { return wire_send(g.rt, sign, *built) && wire_receive(g.rt, sign); });
            });
            // The view path both ways: the body sent as text, read back as a
            // view. Its datagram is the one that the others send.
            reg("view/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                set_cipher(sign);
                measure(st, bytes, [&] { return view_send(g.rt, i) && view_receive(g.rt); });
            });
            // The send of the wire floor is already only the HMAC and the
            // sendto; the transport floor differs in its receive.
            reg("transport/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                measure(st, bytes, [&] {
                    return transport_send(g.rt, sign, *built) && transport_receive(g.rt, sign);
                });
            });
        }
    }

    // Receive capacity: only the receiving side, its queue never empty.
    for (const CapacityCase &c : capacity_cases()) {
        const std::string *text = &wire().text[1][c.body];
        const std::size_t offset = g.sig_offset[static_cast<int>(Order::List)];
        const int depth = c.depth;
        if (c.reading == Reading::Forged) {
            // Each side must refuse every datagram for its signature.
            text = &wire().forged[c.body];
            reg("lib/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth, one_by_one([] {
                                     Zorv_msg_t m;
                                     Zorv_read_msg(&g.capacity, &m);
                                     int refusal = m.refusal;
                                     Zorv_msg_release(&m);
                                     return refusal == Zorv_REFUSED_SIGNATURE;
                                 }));
            });
            reg("floor/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth, one_by_one([=] {
                                     return !floor_receive(g.capacity, true, offset);
                                 }));
            });
            reg("wire/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth,
                                 one_by_one([] { return !wire_receive(g.capacity, true); }));
            });
            reg("transport/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth,
                                 one_by_one([] { return !transport_receive(g.capacity, true); }));
            });
            continue;
        }
        if (c.reading == Reading::One) {
            reg("lib/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth,
                                 one_by_one([] { return lib_receive(g.capacity); }));
            });
            reg("floor/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth, one_by_one([=] {
                                     return floor_receive(g.capacity, true, offset);
                                 }));
            });
            reg("wire/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth,
                                 one_by_one([] { return wire_receive(g.capacity, true); }));
            });
            reg("transport/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth,
                                 one_by_one([] { return transport_receive(g.capacity, true); }));
            });
            reg("view/" + c.name, [=](benchmark::State &st) {
                measure_capacity(st, *text, depth,
                                 one_by_one([] { return view_receive(g.capacity); }));
            });
            continue;
        }
        reg("view/" + c.name, [=](benchmark::State &st) {
            measure_capacity(st, *text, depth,
                             [](int left) { return view_batch_receive(g.capacity, left); });
        });
        reg("lib/" + c.name, [=](benchmark::State &st) {
            measure_capacity(st, *text, depth,
                             [](int left) { return lib_batch_receive(g.capacity, left); });
        });
        reg("floor/" + c.name, [=](benchmark::State &st) {
            measure_capacity(st, *text, depth, [=](int left) {
                return raw_batch_receive(g.capacity, left, [=](char *buf, std::size_t n) {
                    return floor_check(buf, n, true, offset);
                });
            });
        });
        reg("wire/" + c.name, [=](benchmark::State &st) {
            measure_capacity(st, *text, depth, [](int left) {
                return raw_batch_receive(g.capacity, left, [](char *buf, std::size_t n) {
                    return wire_check(buf, n, true);
                });
            });
        });
        reg("transport/" + c.name, [=](benchmark::State &st) {
            measure_capacity(st, *text, depth, [](int left) {
                return raw_batch_receive(g.capacity, left, [](char *buf, std::size_t n) {
                    return transport_check(buf, n, true);
                });
            });
        });
    }

    reg("lib/pbkdf2", [](benchmark::State &st) {
        measure(st, 0, [] {
            // Opaque calls both: neither can be optimized away.
            unsigned char *key = Zorv_pbkdf2_hmac_sha256(kPassphrase);
            bool ok = key != nullptr;
            std::free(key);
            return ok;
        });
    });
    reg("floor/pbkdf2", [](benchmark::State &st) {
        measure(st, 0, [] {
            uint8_t key[kKeyLen];
            pbkdf2_hmac_sha256(std::strlen(kPassphrase),
                               reinterpret_cast<const uint8_t *>(kPassphrase), kKeyIterations,
                               sizeof kKeySalt - 1, reinterpret_cast<const uint8_t *>(kKeySalt),
                               kKeyLen, key);
            return true;
        });
    });
}

bool fail(const char *what)
{
    std::fprintf(stderr, "zorv_bench: %s\n", what);
    return false;
}

bool join_all()
{
    if (!Zorv_join_bus(kGroup, kRoundTripPort, 1, 1, &g.rt) ||
        !Zorv_join_bus(kGroup, kSendPort, 1, 0, &g.quiet) ||
        !Zorv_join_bus(kGroup, kCapacityPort, 1, 1, &g.capacity))
        return false;
    for (Zorv_businfo_t *bus : {&g.rt, &g.quiet, &g.capacity}) {
        bus->securities = &g.security;
        bus->securities_nb = 1;
        // A lost datagram ends the benchmark with an error instead of a hang.
        timeval timeout{2, 0};
        setsockopt(bus->sfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    // Room for a whole batch of the largest message.
    int room = 32 * 1024 * 1024;
    setsockopt(g.capacity.sfd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    return true;
}

// Checks that the floor writes, byte for byte, the message that the library
// writes, and that the library and both floors accept it.
bool check_sides()
{
    drain(g.rt.sfd);
    for (Order order : {Order::List, Order::Vector}) {
        for (bool sign : {false, true}) {
            for (std::size_t i = 0; i < kBodyCount; ++i) {
                set_cipher(sign);
                bool same = false;
                // Retried when the second changes between the two texts.
                for (int attempt = 0; attempt < 3 && !same; ++attempt) {
                    if (!lib_send(g.rt, order, lend(i)))
                        return fail("the library cannot send");
                    ssize_t n = recv(g.rt.sfd, g_rbuf, kMaxDatagram, 0);
                    Built b = floor_build(order, sign, lend(i));
                    same =
                        n == static_cast<ssize_t>(b.len) && std::memcmp(g_rbuf, b.text, b.len) == 0;
                }
                if (!same)
                    return fail("the floor does not write the library's message");
                if (!floor_send(g.rt, order, sign, lend(i)) || !lib_receive(g.rt))
                    return fail("the library does not accept the floor's message");
                if (!floor_send(g.rt, order, sign, lend(i)) ||
                    !floor_receive(g.rt, sign, g.sig_offset[static_cast<int>(order)]))
                    return fail("the floor does not accept its own message");
            }
        }
    }
    for (bool sign : {false, true}) {
        for (std::size_t i = 0; i < kBodyCount; ++i) {
            std::string &text = wire().text[sign][i];
            if (!wire_send(g.rt, sign, text) || !lib_receive(g.rt) ||
                !wire_send(g.rt, sign, text) || !wire_receive(g.rt, sign))
                return fail("the wire floor's message is not accepted");
            if (!transport_send(g.rt, sign, text) || !transport_receive(g.rt, sign))
                return fail("the transport floor does not accept its message");
            if (!wire_send(g.rt, sign, text) || lib_batch_receive(g.rt, kBatch) != 1)
                return fail("the batched read does not take the message");
            if (!wire_send(g.rt, sign, text) || !view_receive(g.rt) ||
                !wire_send(g.rt, sign, text) || view_batch_receive(g.rt, kBatch) != 1)
                return fail("the view path does not take the message");
            set_cipher(sign);
            if (!view_send(g.rt, i) || !view_receive(g.rt))
                return fail("the view path does not take its own message");
            Zorv_view_t v{};
            if (!view_send(g.rt, i) || !Zorv_read_view(&g.rt, g_vbuf, sizeof g_vbuf, &v) ||
                v.body_length != g_body_texts[i].size())
                return fail("the view's body is not the text sent");
        }
    }
    return true;
}

bool set_up()
{
    unsigned char *key = Zorv_pbkdf2_hmac_sha256(kPassphrase);
    std::memcpy(g.key, key, kKeyLen);
    std::free(key);
    g.security = {Zorv_CIPHER_HMAC_SHA256, g.key};
    g_wire_holder = std::make_unique<Wire>();
    g_raw_batch = std::make_unique<RawBatch>();
    g_varea.reset(new char[kVareaSize]);
    hmac_sha256_set_key(&wire().keyed, kKeyLen, g.key);
    Zorv_error_log = stderr;
    if (!join_all())
        return fail("cannot join the bus");

    std::snprintf(g.device.addr, sizeof g.device.addr, "%s",
                  "00000000-0000-4000-8000-000000000001");
    g.device.devType = "sensor.temperature";
    g.device.alivemax = 60;
    g.device.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    g.device.enabledCiphers = g.device.supportedCiphers;
    for (std::size_t i = 0; i < kBodyCount; ++i) {
        g_bodies[i] = make_body(kBodies[i]);
        if (kBodies[i].size > 0 && plain_length(g_bodies[i].get()) != kBodies[i].size)
            return fail("a body is not of its size");
    }

    for (Order order : {Order::List, Order::Vector}) {
        Built b = floor_build(order, true, nullptr, false);
        const char *at = std::strstr(b.text, "\"signature\":\"");
        if (at == nullptr)
            return fail("no signature in the floor's message");
        g.sig_offset[static_cast<int>(order)] =
            static_cast<std::size_t>(at - b.text) + std::strlen("\"signature\":\"");
    }
    for (bool sign : {false, true})
        for (std::size_t i = 0; i < kBodyCount; ++i) {
            Built b = floor_build(Order::List, sign, lend(i));
            wire().text[sign][i].assign(b.text, b.len);
            // The body's text as the library writes it: the message's
            // last member, before its closing brace.
            const std::string &text = wire().text[sign][i];
            std::size_t body = text.rfind(",\"body\":");
            if (body == std::string::npos)
                return fail("no body in the floor's message");
            body += std::strlen(",\"body\":");
            g_body_texts[i] = text.substr(body, text.size() - 1 - body);
            if (sign) {
                std::string &forged = wire().forged[i];
                forged = wire().text[sign][i];
                char &digit = forged[g.sig_offset[static_cast<int>(Order::List)]];
                digit = digit == '0' ? '1' : '0';
            }
        }
    return check_sides();
}

} // namespace

} // namespace zorv_bench

int main(int argc, char **argv)
{
    using namespace zorv_bench;
    if (!zorv_test::inside_private_bus()) {
        std::fprintf(stderr,
                     "zorv_bench opens bus sockets and runs only on a private bus:\n"
                     "  scripts/private-bus %s [flags]\n",
                     argv[0]);
        return 2;
    }
    // --allocations-only: a short run whose result is whether every case
    // allocates no more than its ceiling, which holds on any machine,
    // unlike the time targets.
    bool allocations_only = false;
    std::vector<char *> args(argv, argv + argc);
    auto flag = std::find_if(args.begin(), args.end(), [](const char *a) {
        return std::strcmp(a, "--allocations-only") == 0;
    });
    if (flag != args.end()) {
        allocations_only = true;
        args.erase(flag);
        args.push_back(const_cast<char *>("--benchmark_min_time=0.001"));
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&argc, args.data());
    if (benchmark::ReportUnrecognizedArguments(argc, args.data()))
        return 2;
    if (!set_up())
        return 1;
    register_all();
    const std::vector<std::string> cases = case_names();
    RatioReporter reporter(cases);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.errors() > 0)
        return 1;
    if (allocations_only)
        return reporter.compared() == static_cast<int>(cases.size()) && reporter.alloc_missed() == 0
                   ? 0
                   : 1;
    return 0;
}
