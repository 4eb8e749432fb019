// SPDX-License-Identifier: MIT
// fuzz_support.cpp - the socket-pair bus, the checked read and the seeds.
#include "signature.hpp"
#include "fuzz_support.hpp"
#include "json_reference.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <json-c/json_tokener.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorv_fuzz {

// The header's extern declaration gives this constant external linkage. A const at namespace scope
// is otherwise private to its file, so that header must stay included above.
const unsigned char kFuzzKey[kKeyLen] = {
    0x5a, 0x0f, 0x91, 0x3c, 0xe2, 0x47, 0xb8, 0x06, 0x7d, 0xa1, 0x2e, 0xc4, 0x58, 0x93, 0x1b, 0xf0,
    0x66, 0x0a, 0xd7, 0x39, 0x84, 0xbe, 0x12, 0x5f, 0xc9, 0x70, 0x2b, 0xe6, 0x41, 0x9d, 0x08, 0xa3,
};

namespace {

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can overwrite it.
[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "fuzz support: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// Aborts with why when cond does not hold: the fuzzer's way to report.
void require(bool cond, const char *why)
{
    if (!cond) {
        std::fprintf(stderr, "broken promise: %s\n", why);
        std::abort();
    }
}

// json-c copies the text of value and obj takes over the new string object, so a temporary may be
// passed, as build_seed does with the signature's zeros.
void add_string(json_object *obj, const char *key, const char *value)
{
    json_object_object_add(obj, key, json_object_new_string(value));
}

} // namespace

PairBus::PairBus(const unsigned char *key)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        die("socketpair");
    // Room for the largest input in one datagram, whatever the defaults.
    int size = 1 << 20;
    // Both ends get the same setup because datagrams go both ways: deliver writes at the peer for
    // the library to read, and take_sent picks up there what the library wrote.
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // O_NONBLOCK is added to the flags already set. Without it, a read on an empty queue would
        // hang the fuzzer instead of returning at once.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    bus.sfd = fds[0];
    peer_ = fds[1];
    // A connected pair needs no destination: the senders' sendto() with an
    // empty address goes to the peer.
    bus.addrlen = 0;
    bus.hops = 1;
    if (key != nullptr) {
        // The bus points at the member security_, which is one reason the class cannot be copied.
        // The key is not copied either, so the caller's array must outlive the pair. With a null
        // key the bus keeps no securities at all.
        security_.cipher = Zorv_CIPHER_HMAC_SHA256;
        security_.key = const_cast<unsigned char *>(key);
        bus.securities = &security_;
        bus.securities_nb = 1;
    }
}

PairBus::~PairBus()
{
    close(bus.sfd);
    close(peer_);
}

bool PairBus::deliver(const void *data, std::size_t size) const
{
    // A datagram is queued whole or not at all. An empty input counts as delivered, since send
    // returns 0 and size is 0; a full queue gives -1, hence false.
    return send(peer_, data, size, 0) == static_cast<ssize_t>(size);
}

std::string PairBus::take_sent() const
{
    std::string buf(kMaxInput, '\0');
    // An error or an empty queue gives -1 and so an empty string, which a caller cannot tell from
    // an empty datagram. A datagram longer than kMaxInput would be cut to the buffer's size.
    ssize_t n = recv(peer_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
}

void read_checked(const PairBus &pair, Received &out)
{
    if (!read_bus(pair.bus, out)) {
        require(out.jmsg == nullptr, "a refused message leaves nothing to release");
        return;
    }
    // The order of these checks matters: require aborts on the first that fails, so each later
    // line may use the pointers tested before it. Within one condition the null test likewise
    // comes before strcmp or strlen.
    require(out.jmsg != nullptr && json_object_is_type(out.jmsg, json_type_object),
            "an accepted message is an object");
    require(is_strict_json(json_object_to_json_string_ext(out.jmsg, JSON_C_TO_STRING_PLAIN)),
            "an accepted message writes back as standard JSON");
    require(out.version != nullptr && std::strcmp(out.version, kVersion) == 0,
            "an accepted message has version 0.4");
    require(out.source != nullptr && std::strlen(out.source) <= kAddrLen,
            "an accepted message has a 36-byte source");
    require(json_object_is_type(out.jtargets, json_type_array),
            "an accepted message has a targets array");
    require(out.msgType != nullptr && out.devType != nullptr && out.action != nullptr,
            "an accepted message has every string field");
    require(out.cipher != nullptr && out.signature != nullptr,
            "an accepted message has cipher and signature");
    // The flag, the cipher's name and the signature must tell the same story. Any flag other than
    // these two values also ends in an abort, through the else branch.
    if (out.cipher_flag == Zorv_CIPHER_NONE) {
        require(std::strcmp(out.cipher, kCipherNone) == 0 && out.signature[0] == '\0',
                "cipher none comes with an empty signature");
    } else {
        require(out.cipher_flag == Zorv_CIPHER_HMAC_SHA256 &&
                    std::strcmp(out.cipher, kCipherHmacSha256) == 0 &&
                    std::strlen(out.signature) == kSignatureHexLen,
                "a signed message has 64 signature characters");
    }
}

bool read_input(const PairBus &pair, const uint8_t *data, std::size_t size, Received &out)
{
    // The size test comes first, so an input that is too large is never queued, and false means
    // that out was not touched.
    if (size > kMaxInput || !pair.deliver(data, size))
        return false;
    read_checked(pair, out);
    return true;
}

std::string build_seed(const SeedSpec &spec, int64_t timestamp, const unsigned char *key)
{
    JsonPtr targets(json_object_new_array());
    for (const char *t : spec.targets)
        json_object_array_add(targets.get(), json_object_new_string(t));

    // json-c writes members in the order they were added, so the order of these calls decides the
    // bytes of the text and must follow the sender's. Each release() hands the only reference to
    // the parent, and just one of the two branches does so for targets.
    JsonPtr header(json_object_new_object());
    add_string(header.get(), "version", kVersion);
    if (spec.targets_first) {
        json_object_object_add(header.get(), "targets", targets.release());
        add_string(header.get(), "source", kSeedSource);
    } else {
        add_string(header.get(), "source", kSeedSource);
        json_object_object_add(header.get(), "targets", targets.release());
    }
    add_string(header.get(), "devType", kSeedDevType);
    add_string(header.get(), "msgType", spec.msgType);
    add_string(header.get(), "action", spec.action);
    bool hmac = spec.cipher == Zorv_CIPHER_HMAC_SHA256;
    add_string(header.get(), "cipher", hmac ? kCipherHmacSha256 : kCipherNone);
    // The zeros hold the place of the signature: compute_signature gets only the text's buffer and
    // has no means to lengthen it, so the room must be there before the text is written.
    add_string(header.get(), "signature", hmac ? std::string(kSignatureHexLen, '0').c_str() : "");
    json_object_object_add(header.get(), "timestamp", json_object_new_int64(timestamp));

    JsonPtr msg(json_object_new_object());
    json_object_object_add(msg.get(), "header", header.release());
    if (spec.body != nullptr)
        json_object_object_add(msg.get(), "body", json_tokener_parse(spec.body));

    // The two header orders also differ in how numbers are written. The measure body's 21.50 stays
    // as it is in one and becomes 21.5 in the other, while -2.25e3 is the same in both.
    int flags = JSON_C_TO_STRING_PLAIN | (spec.targets_first ? JSON_C_TO_STRING_NOZERO : 0);
    std::string text = zorv_fuzz::reference_text(msg.get(), flags);

    // A bus made only to carry the key. It lives on the stack, as nothing is sent through it, and
    // the const_cast is needed because the struct's field is not const.
    Zorv_security_t security{Zorv_CIPHER_HMAC_SHA256, const_cast<unsigned char *>(key)};
    Zorv_businfo_t bus{};
    bus.securities = &security;
    bus.securities_nb = 1;
    require(compute_signature(&bus, text.data(), spec.cipher), "a seed can be signed");
    return text;
}

const std::vector<SeedSpec> &seed_specs()
{
    // Built once, on the first call; later calls return the same vector, so the reference stays
    // good. The specs hold plain pointers, which is sound because they all point at string
    // literals.
    static const std::vector<SeedSpec> specs = [] {
        const char *one = "00000000-0000-4000-8000-000000000001";
        const char *two = "00000000-0000-4000-8000-000000000002";
        struct Kind {
            const char *msgType, *action, *body;
            std::vector<const char *> targets;
        };
        const Kind kinds[] = {
            {"notify", "alive", R"({"timeout":120})", {}},
            {"query", "isAlive", R"({"devTypes":["sensor.any","any.any"]})", {}},
            {"query", "getDescription", nullptr, {one}},
            {"reply",
             "getDescription",
             R"({"vendorId":"v","productId":"p","version":"1.0","unsupportedMethods":["x"]})",
             {one, two}},
            {"reply",
             "getBusConfig",
             R"({"busAddr":"239.255.12.34","busPort":7411,"hops":1})",
             {two}},
            {"notify", "measure", R"({"celsius":21.50,"ok":true,"tags":[null,1,-2.25e3]})", {}},
        };
        std::vector<SeedSpec> out;
        // Two header orders, two ciphers and six kinds give 24 specs, 12 of them signed. Another
        // kind adds four specs, and the signed ones among them must then be in the corpus for the
        // forgery target's summary to pass.
        for (bool targets_first : {true, false})
            for (uint32_t cipher : {Zorv_CIPHER_NONE, Zorv_CIPHER_HMAC_SHA256})
                for (const Kind &k : kinds)
                    out.push_back({targets_first, cipher, k.msgType, k.action, k.body, k.targets});
        return out;
    }();
    return specs;
}

void check_seeds_match_sender(const PairBus &pair)
{
    for (const SeedSpec &spec : seed_specs()) {
        Zorv_devinfo_t dev{};
        std::snprintf(dev.addr, sizeof dev.addr, "%s", kSeedSource);
        dev.devType = kSeedDevType;
        dev.sendCipher = spec.cipher;
        json_object *body = spec.body != nullptr ? json_tokener_parse(spec.body) : nullptr;
        bool sent;
        if (spec.targets_first) {
            const auto &t = spec.targets;
            // A missing target becomes a null, which ends the argument list early: with no
            // targets, a itself is the terminator. A kind with three targets would need another
            // argument here, hence the check below.
            const char *a = t.size() > 0 ? t[0] : nullptr;
            const char *b = t.size() > 1 ? t[1] : nullptr;
            require(t.size() <= 2, "at most two seed targets");
            sent = Zorv_write_busl(&pair.bus, &dev, spec.msgType, spec.action, body, a, b,
                                   static_cast<const char *>(nullptr));
        } else {
            // Copied because the spec is const and the array form needs a null entry at its end.
            std::vector<const char *> t = spec.targets;
            t.push_back(nullptr);
            sent = Zorv_write_busv(&pair.bus, &dev, spec.msgType, spec.action, body, t.data());
        }
        require(sent, "the sender writes through a connected pair");
        // Taken after every send, so that the queue holds just the datagram of this spec when it
        // is compared.
        std::string wire = pair.take_sent();
        JsonPtr parsed(json_tokener_parse(wire.c_str()));
        json_object *header = nullptr, *ts = nullptr;
        // A text that does not parse gives a null object, for which the lookup returns false, so
        // this check covers that case too.
        require(json_object_object_get_ex(parsed.get(), "header", &header) &&
                    json_object_object_get_ex(header, "timestamp", &ts),
                "the sender's text has a time stamp");
        // The sender chooses the time stamp itself, so it is read back from the wire text; all the
        // rest is built independently and compared byte for byte.
        std::string mine = build_seed(spec, json_object_get_int64(ts),
                                      pair.bus.securities ? pair.bus.securities->key : kFuzzKey);
        if (mine != wire) {
            std::fprintf(stderr, "seed differs from the sender's text:\n%s\n%s\n", mine.c_str(),
                         wire.c_str());
            std::abort();
        }
    }
}

} // namespace zorv_fuzz
