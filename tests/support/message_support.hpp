// SPDX-License-Identifier: MIT
// message_support.hpp - what the message-layer tests share: bus nodes that
// close their socket, fixed keys, an HMAC computed apart from the library,
// hand-made header texts and a reader that tells "nothing came" from
// "refused".
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <nettle/base16.h>
#include <nettle/hmac.h>

#include "internal.hpp"
#include "private_bus.hpp"

namespace zorv_test {

// The library's internal operations, which these checks reach directly.
using namespace zorv::detail;

// Two unrelated 32-byte keys.
inline unsigned char kKeyA[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                  0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                  0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
inline unsigned char kKeyB[32] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a,
                                  0x4b, 0x3c, 0x2d, 0x1e, 0x0f, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa,
                                  0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};

inline constexpr const char *kSourceA = "00000000-0000-4000-8000-00000000000a";
inline constexpr const char *kSourceB = "00000000-0000-4000-8000-00000000000b";
inline const std::string kZeros64(64, '0');

// One member of the bus: a joined socket, optionally with one HMAC key.
// The socket is closed with the node.
class Node {
public:
    explicit Node(const char *group, unsigned char *key = nullptr)
    {
        bus = join_or_fail(group);
        if (key != nullptr) {
            security_ = {Zorv_CIPHER_HMAC_SHA256, key};
            bus.securities = &security_;
            bus.securities_nb = 1;
        }
    }
    ~Node()
    {
        if (bus.sfd >= 0)
            close(bus.sfd);
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    Zorv_businfo_t bus{};

private:
    Zorv_security_t security_{};
};

// A raw member socket, closed on destruction.
class RawMember {
public:
    explicit RawMember(const char *group) : fd(raw_member(group)) {}
    ~RawMember()
    {
        if (fd >= 0)
            close(fd);
    }
    RawMember(const RawMember &) = delete;
    RawMember &operator=(const RawMember &) = delete;
    int fd;
};

// Sends every datagram to the bus group and waits until the last one is
// queued: a member of the same group on the same port hears each datagram
// in the same delivery as the bus socket.
inline void send_all_queued(Node &node, const char *group,
                            const std::vector<std::string> &datagrams)
{
    RawMember witness(group);
    ASSERT_GE(witness.fd, 0);
    for (const std::string &d : datagrams)
        raw_send(node.bus, d);
    for (const std::string &d : datagrams)
        ASSERT_EQ(raw_receive(witness.fd), d) << "the datagrams came in the order sent";
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
}

// HMAC-SHA256 of text under a 32-byte key, as 64 lower-case hex digits.
inline std::string hmac_hex(const unsigned char *key, const std::string &text)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, 32, key);
    hmac_sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof digest, digest);
    char hex[BASE16_ENCODE_LENGTH(SHA256_DIGEST_SIZE) + 1] = {};
    base16_encode_update(hex, sizeof digest, digest);
    return hex;
}

// The datagram before + signature + after, signed the way a sender does:
// the HMAC of the text with 64 '0' in the signature's place.
inline std::string signed_text(const std::string &before, const std::string &after,
                               const unsigned char *key)
{
    return before + hmac_hex(key, before + kZeros64 + after) + after;
}

// Header fields as key and JSON value text, in the order written.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Descriptors open in this process: a failed call must leave none behind.
inline int open_fds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

inline std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// A well-formed unsigned header from kSourceA to every device.
inline Fields good_fields()
{
    return {
        {"version", "\"0.4\""},         {"source", quoted(kSourceA)}, {"targets", "[]"},
        {"devType", "\"sensor.temp\""}, {"msgType", "\"get\""},       {"action", "\"ping\""},
        {"cipher", "\"none\""},         {"signature", "\"\""},        {"timestamp", "1700000000"}};
}

inline Fields with(Fields f, const std::string &key, const std::string &value)
{
    for (auto &kv : f)
        if (kv.first == key) {
            kv.second = value;
            return f;
        }
    f.emplace_back(key, value);
    return f;
}

inline Fields without(Fields f, const std::string &key)
{
    std::erase_if(f, [&](const auto &kv) { return kv.first == key; });
    return f;
}

inline std::string header_text(const Fields &f)
{
    std::string out = "{";
    for (const auto &[key, value] : f) {
        if (out.size() > 1)
            out += ",";
        out += quoted(key) + ":" + value;
    }
    return out + "}";
}

// {"header":...} with ,"body":body when body is not empty.
inline std::string message_text(const Fields &f, const std::string &body = "")
{
    std::string out = "{\"header\":" + header_text(f);
    if (!body.empty())
        out += ",\"body\":" + body;
    return out + "}";
}

// Reads one datagram that must arrive; ok tells whether it was accepted.
inline void read_arrived(const Zorv_businfo_t &bus, Received &out)
{
    ASSERT_TRUE(wait_readable(bus.sfd, 2000)) << "no datagram arrived";
    read_message(bus, out, 0);
}

// A notification whose body carries a sequence number, for telling which of
// many messages came.
inline bool send_seq(const Zorv_businfo_t &bus, const Zorv_devinfo_t &dev, long seq)
{
    json_object *body = json_object_new_object();
    json_object_object_add(body, "seq", json_object_new_int64(seq));
    return Zorv_write_busl(&bus, &dev, "notify", "tick", body, nullptr);
}

// The sequence number of a message that send_seq sent, or -1.
inline long seq_of(const json_object *jmsg)
{
    json_object *body = nullptr, *seq = nullptr;
    if (!json_object_object_get_ex(jmsg, "body", &body) ||
        !json_object_object_get_ex(body, "seq", &seq))
        return -1;
    return static_cast<long>(json_object_get_int64(seq));
}
inline long seq_of(const Received &r) { return seq_of(r.jmsg); }

// Counts the releases of a JSON value, through its user data.
struct ReleaseCount {
    int released = 0;
    static void on_delete(json_object *, void *userdata)
    {
        ++static_cast<ReleaseCount *>(userdata)->released;
    }
    // A new body object whose release is counted here.
    json_object *watched(json_object *body)
    {
        json_object_set_userdata(body, this, &ReleaseCount::on_delete);
        return body;
    }
};

} // namespace zorv_test
