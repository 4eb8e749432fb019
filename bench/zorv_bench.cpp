// SPDX-License-Identifier: MIT
// zorv_bench.cpp - what the library's sends, receives and key derivation
// cost, each beside its floor: the same message built, serialized, signed,
// sent, received, parsed, looked up and verified directly with json-c, Nettle
// and the socket calls. Both run in one binary, interleaved, so that their
// ratio holds on a busy machine; the ratios are printed after the run.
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
#include <sys/socket.h>
#include <sys/time.h>

#include "alloc_count.hpp"
#include "bench_report.hpp"
#include "internal.hpp"
#include "private_netns.hpp"
#include "zorv.h"

namespace zorv::bench {

namespace {

// Only ever on the private bus that the harness makes.
constexpr const char *kGroup = "239.255.42.17";
constexpr const char *kRoundTripPort = "7431";
constexpr const char *kSendPort = "7432";

constexpr const char *kTarget = "00000000-0000-4000-8000-0000000000aa";
constexpr const char *kMsgType = "notify";
constexpr const char *kAction = "alive";
constexpr const char *kPassphrase = "benchmark pass phrase";
constexpr const char kPlaceholder[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr int kNesting = 32;

// Body sizes in bytes of serialized JSON; 0 sends no body at all.
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kBodySizes[] = {0, kKiB, 16 * kKiB, 60 * kKiB};

enum class Order { List, Vector }; // Zorv_write_busl's header order or Zorv_write_busv's

struct Setup {
    Zorv_businfo_t rt{};    // loop-back on: what is sent comes back to it
    Zorv_businfo_t quiet{}; // loop-back off: sends that nobody queues
    Zorv_security_t security{};
    unsigned char key[kKeyLen]{};
    Zorv_devinfo_t device{};
    const char *targets[2] = {kTarget, nullptr};
    // Offset of the signature value in the text, which is the same for
    // every message of one header order: the floor's sender knows its layout.
    std::size_t sig_offset[2] = {0, 0};
};

Setup g;

char g_rbuf[kMaxDatagram + 1];

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

void hmac(const void *data, std::size_t len, uint8_t digest[SHA256_DIGEST_SIZE])
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, kKeyLen, g.key);
    hmac_sha256_update(&ctx, len, static_cast<const uint8_t *>(data));
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

// A body of readings, padded so that its compact text has exactly size bytes.
JsonPtr make_body(std::size_t size)
{
    if (size == 0)
        return nullptr;
    JsonPtr body(json_object_new_object());
    json_object *readings = json_object_new_array();
    json_object_object_add(body.get(), "readings", readings);
    json_object_object_add(body.get(), "pad", json_object_new_string(""));
    auto length = [&] {
        return std::strlen(json_object_to_json_string_ext(body.get(), JSON_C_TO_STRING_PLAIN));
    };
    for (int i = 0;; ++i) {
        json_object *r = json_object_new_object();
        json_object_object_add(r, "id", json_object_new_int(i));
        std::string name = "probe-" + std::to_string(i);
        json_object_object_add(r, "name", json_object_new_string(name.c_str()));
        json_object_object_add(r, "value", json_object_new_double(21.25 + i % 7));
        json_object_object_add(r, "ok", json_object_new_boolean(i % 3 != 0));
        json_object_array_add(readings, r);
        if (length() > size) {
            json_object_array_del_idx(readings, json_object_array_length(readings) - 1, 1);
            break;
        }
    }
    std::size_t pad = size - length();
    json_object_object_add(body.get(), "pad",
                           json_object_new_string(std::string(pad, 'x').c_str()));
    return body;
}

JsonPtr g_bodies[std::size(kBodySizes)];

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

bool floor_send(const Zorv_businfo_t &bus, Order order, bool sign, json_object *body)
{
    Built b = floor_build(order, sign, body);
    return sendto(bus.sfd, b.text, b.len, 0, reinterpret_cast<const sockaddr *>(&bus.addr),
                  bus.addrlen) == static_cast<ssize_t>(b.len);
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

// recv, the parse, the header lookups and value checks that the library
// makes, and for a signed message the zeroing and the HMAC.
bool floor_receive(bool sign, std::size_t sig_offset)
{
    ssize_t n = recv(g.rt.sfd, g_rbuf, kMaxDatagram, 0);
    if (n < 0)
        return false;
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(kNesting));
    JsonPtr msg(json_tokener_parse_ex(tok.get(), g_rbuf, static_cast<int>(n)));
    if (json_tokener_get_error(tok.get()) != json_tokener_success)
        return false;
    tok.reset();

    bool ok = true;
    json_object *header = nullptr;
    ok = json_object_object_get_ex(msg.get(), "header", &header);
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
        return false;
    if (!sign)
        return std::strcmp(cipher, "none") == 0 && signature[0] == '\0';

    if (std::strcmp(cipher, "hmac-sha256") != 0 || std::strlen(signature) != kSignatureHexLen)
        return false;
    std::memset(g_rbuf + sig_offset, '0', kSignatureHexLen);
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac(g_rbuf, static_cast<std::size_t>(n), digest);
    uint8_t claimed[SHA256_DIGEST_SIZE];
    base16_decode_ctx dec;
    base16_decode_init(&dec);
    std::size_t out = sizeof claimed;
    return base16_decode_update(&dec, &out, claimed, kSignatureHexLen, signature) == 1 &&
           memeql_sec(claimed, digest, SHA256_DIGEST_SIZE) != 0;
}

struct Read {
    json_object *jmsg = nullptr;
    const char *version, *source, *msgType, *devType, *action, *cipher, *signature;
    json_object *jtargets;
    uint32_t cipher_flag;
    time_t timestamp;
};

bool lib_receive()
{
    Read r;
    bool ok =
        Zorv_read_bus(&g.rt, &r.jmsg, &r.version, &r.source, &r.jtargets, &r.msgType, &r.devType,
                      &r.action, &r.cipher, &r.cipher_flag, &r.signature, &r.timestamp);
    if (ok)
        json_object_put(r.jmsg);
    return ok;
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
json_object *lend(std::size_t i)
{
    return g_bodies[i] ? json_object_get(g_bodies[i].get()) : nullptr;
}

std::size_t text_length(Order order, bool sign, std::size_t i)
{
    return floor_build(order, sign, lend(i)).len;
}

void set_cipher(bool sign)
{
    g.device.sendCipher = sign ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
}

// The operations, ciphers and sizes of the pairs, as the table lists them.
std::vector<std::string> case_names()
{
    std::vector<std::string> names;
    for (const char *op : {"send_busl", "send_busv", "receive", "roundtrip"})
        for (const char *cipher : {"unsigned", "signed"})
            for (std::size_t size : kBodySizes)
                names.push_back(std::string(op) + "/" + cipher + "/" + std::to_string(size));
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
        for (std::size_t i = 0; i < std::size(kBodySizes); ++i) {
            const std::string size = std::to_string(kBodySizes[i]);
            for (Order order : {Order::List, Order::Vector}) {
                const std::string what =
                    std::string(order == Order::List ? "send_busl/" : "send_busv/") + cipher + "/" +
                    size;
                reg("lib/" + what, [=](benchmark::State &st) {
                    set_cipher(sign);
                    measure(st, text_length(order, sign, i),
                            [&] { return lib_send(g.quiet, order, lend(i)); });
                });
                reg("floor/" + what, [=](benchmark::State &st) {
                    measure(st, text_length(order, sign, i),
                            [&] { return floor_send(g.quiet, order, sign, lend(i)); });
                });
            }

            // A datagram is put on the looped-back socket in each iteration,
            // by the same sendto on both sides.
            const std::string recv_what = "receive/" + cipher + "/" + size;
            auto prepare = [=] {
                drain(g.rt.sfd);
                Built b = floor_build(Order::List, sign, lend(i));
                return std::string(b.text, b.len);
            };
            auto put = [](const std::string &text) {
                return sendto(g.rt.sfd, text.data(), text.size(), 0,
                              reinterpret_cast<const sockaddr *>(&g.rt.addr),
                              g.rt.addrlen) == static_cast<ssize_t>(text.size());
            };
            reg("lib/" + recv_what, [=](benchmark::State &st) {
                std::string text = prepare();
                measure(st, text.size(), [&] { return put(text) && lib_receive(); });
            });
            reg("floor/" + recv_what, [=](benchmark::State &st) {
                std::string text = prepare();
                std::size_t offset = g.sig_offset[static_cast<int>(Order::List)];
                measure(st, text.size(), [&] { return put(text) && floor_receive(sign, offset); });
            });

            // Write and read back: what one message costs from end to end.
            const std::string rt_what = "roundtrip/" + cipher + "/" + size;
            reg("lib/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                set_cipher(sign);
                measure(st, text_length(Order::List, sign, i),
                        [&] { return lib_send(g.rt, Order::List, lend(i)) && lib_receive(); });
            });
            reg("floor/" + rt_what, [=](benchmark::State &st) {
                drain(g.rt.sfd);
                std::size_t offset = g.sig_offset[static_cast<int>(Order::List)];
                measure(st, text_length(Order::List, sign, i), [&] {
                    return floor_send(g.rt, Order::List, sign, lend(i)) &&
                           floor_receive(sign, offset);
                });
            });
        }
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

// Joins the two buses and checks that the floor writes, byte for byte, the
// message that the library writes and that the library accepts it.
bool set_up()
{
    unsigned char *key = Zorv_pbkdf2_hmac_sha256(kPassphrase);
    std::memcpy(g.key, key, kKeyLen);
    std::free(key);
    g.security = {Zorv_CIPHER_HMAC_SHA256, g.key};
    Zorv_error_log = stderr;
    if (!Zorv_join_bus(kGroup, kRoundTripPort, 1, 1, &g.rt) ||
        !Zorv_join_bus(kGroup, kSendPort, 1, 0, &g.quiet))
        return fail("cannot join the bus");
    for (Zorv_businfo_t *bus : {&g.rt, &g.quiet}) {
        bus->securities = &g.security;
        bus->securities_nb = 1;
    }
    // A lost datagram ends the benchmark with an error instead of a hang.
    timeval timeout{2, 0};
    setsockopt(g.rt.sfd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::snprintf(g.device.addr, sizeof g.device.addr, "%s",
                  "00000000-0000-4000-8000-000000000001");
    g.device.devType = "sensor.temperature";
    g.device.alivemax = 60;
    g.device.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    g.device.enabledCiphers = g.device.supportedCiphers;
    for (std::size_t i = 0; i < std::size(kBodySizes); ++i)
        g_bodies[i] = make_body(kBodySizes[i]);

    for (Order order : {Order::List, Order::Vector}) {
        Built b = floor_build(order, true, nullptr, false);
        const char *at = std::strstr(b.text, "\"signature\":\"");
        if (at == nullptr)
            return fail("no signature in the floor's message");
        g.sig_offset[static_cast<int>(order)] =
            static_cast<std::size_t>(at - b.text) + std::strlen("\"signature\":\"");
    }

    drain(g.rt.sfd);
    for (Order order : {Order::List, Order::Vector}) {
        for (bool sign : {false, true}) {
            for (std::size_t i = 0; i < std::size(kBodySizes); ++i) {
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
                if (!floor_send(g.rt, order, sign, lend(i)) || !lib_receive())
                    return fail("the library does not accept the floor's message");
                if (!floor_send(g.rt, order, sign, lend(i)) ||
                    !floor_receive(sign, g.sig_offset[static_cast<int>(order)]))
                    return fail("the floor does not accept its own message");
            }
        }
    }
    return true;
}

} // namespace

} // namespace zorv::bench

int main(int argc, char **argv)
{
    using namespace zorv::bench;
    if (!zorv::test::inside_private_bus()) {
        std::fprintf(stderr,
                     "zorv_bench opens bus sockets and runs only on a private bus:\n"
                     "  scripts/private-bus %s [flags]\n",
                     argv[0]);
        return 2;
    }
    // --allocations-only: a short run whose result is whether every case
    // allocates no more than its floor, which holds on any machine, unlike
    // the time targets.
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
