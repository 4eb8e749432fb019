// SPDX-License-Identifier: MIT
// receive.cpp - reading, parsing, checking and verifying one datagram.
#include <cstring>
#include <string_view>

#include <json-c/json_tokener.h>
#include <sys/socket.h>

#include "internal.hpp"

namespace zorv {

namespace {

// Process-wide: one datagram at a time, with room for the terminator that
// verification writes after the largest one.
char receive_buffer[kMaxDatagram + 1];

constexpr int kMaxNesting = 32;

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

// Parses exactly len bytes; on failure logs the parser's reason.
json_object *parse_datagram(const char *buf, std::size_t len, bool *ok)
{
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(kMaxNesting));
    json_object *value = json_tokener_parse_ex(tok.get(), buf, static_cast<int>(len));
    json_tokener_error err = json_tokener_get_error(tok.get());
    *ok = err == json_tokener_success;
    if (!*ok)
        log_line("JSON error: %s\n", json_tokener_error_desc(err));
    return value;
}

// The header fields and the outcome of the structural checks.
struct Header {
    const char *version = nullptr;
    const char *source = nullptr;
    json_object *targets = nullptr;
    const char *devType = nullptr;
    const char *msgType = nullptr;
    const char *action = nullptr;
    const char *cipher = nullptr;
    const char *signature = nullptr;
    int64_t timestamp = 0;
    // Whole lengths: a JSON string may hold NUL bytes.
    std::size_t version_len = 0;
    std::size_t source_len = 0;
    std::size_t cipher_len = 0;
    bool valid = true;
};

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
    h.devType = string_field(header, "devType", h, "Invalid 'devType' in Zorv header\n");
    h.msgType = string_field(header, "msgType", h, "Invalid 'msgType' in Zorv header\n");
    h.action = string_field(header, "action", h, "Invalid 'action' in Zorv header\n");
    h.cipher =
        string_field(header, "cipher", h, "Invalid 'cipher' in Zorv header\n", &h.cipher_len);
    h.signature = string_field(header, "signature", h, "Invalid 'signature' in Zorv header\n");

    json_object *timestamp = nullptr;
    if (json_object_object_get_ex(header, "timestamp", &timestamp)) {
        if (json_object_is_type(timestamp, json_type_int))
            h.timestamp = json_object_get_int64(timestamp);
        else
            fail(h, "Invalid 'timestamp' in Zorv header\n");
    }
    return h;
}

// The value checks, which are silent. Yields the cipher code, or 0.
uint32_t check_values(const Header &h)
{
    std::string_view cipher(h.cipher, h.cipher_len);
    if (std::string_view(h.version, h.version_len) != kVersion || h.source_len != kAddrLen)
        return 0;
    if (cipher == kCipherNone)
        return Zorv_CIPHER_NONE;
    if (cipher == kCipherHmacSha256)
        return Zorv_CIPHER_HMAC_SHA256;
    return 0;
}

} // namespace

} // namespace zorv

bool Zorv_read_bus(const Zorv_businfo_t *bus, json_object **jmsg, const char **version,
                   const char **source, json_object **jtargets, const char **msgType,
                   const char **devType, const char **action, const char **cipher,
                   uint32_t *cipher_flag, const char **signature, time_t *timestamp)
{
    using namespace zorv;
    ssize_t nread = recv(bus->sfd, receive_buffer, kMaxDatagram, 0);
    if (nread < 0)
        return false;

    // The parser yields NULL for a failed parse and for the text "null"
    // alike, hence the separate flag.
    bool parsed = false;
    *jmsg = parse_datagram(receive_buffer, static_cast<std::size_t>(nread), &parsed);
    if (!parsed)
        return false;
    JsonPtr msg(*jmsg);

    Header h = check_structure(msg.get());
    *version = h.version;
    *source = h.source;
    *jtargets = h.targets;
    *msgType = h.msgType;
    *devType = h.devType;
    *action = h.action;
    *cipher = h.cipher;
    *signature = h.signature;
    *timestamp = static_cast<time_t>(h.timestamp);

    bool valid = h.valid;
    if (valid) {
        *cipher_flag = check_values(h);
        valid = *cipher_flag != 0 &&
                check_signature(bus, receive_buffer, static_cast<std::size_t>(nread), *cipher_flag,
                                h.signature);
    }
    if (!valid) {
        // Nothing that pointed into the released message stays behind.
        *jmsg = nullptr;
        *version = *source = *msgType = *devType = *action = *cipher = *signature = nullptr;
        *jtargets = nullptr;
        return false;
    }
    msg.release();
    return true;
}
