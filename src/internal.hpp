// SPDX-License-Identifier: MIT
// internal.hpp - the library's private interface, shared by its source
// files and its tests. Nothing declared here is exported from libzorv.so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "zorv.h"

namespace zorv {

// Owns one reference to a json-c value and drops it when it goes.
struct JsonPut {
    void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Writes one formatted line to Zorv_error_log, when it is set.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value, safe to call from any thread.
const char *error_text(int err) noexcept;

// ---- Time and arithmetic (time_arith.cpp) ----

// a + b, clamped to the range of int64_t instead of overflowing.
int64_t saturating_add(int64_t a, int64_t b) noexcept;

// A JSON value as a whole number of seconds, the way json-c reads integers
// (numbers, numeric strings, booleans; anything else is 0), except that a
// floating-point value is converted here: truncated, saturated at the
// limits of int64_t, and NaN read as 0. json-c's own conversion of a NaN is
// undefined behaviour.
int64_t json_seconds(const json_object *value) noexcept;

// seconds as a time_t, clamped to its range: the same value where time_t
// has 64 bits; where it has 32 (Debian 12's armhf), a time past
// 2038-01-19T03:14:07Z is that moment, one before 1901-12-13T20:45:52Z is
// that one, instead of a conversion that wraps.
time_t clamp_to_time(int64_t seconds) noexcept;

// Current time in seconds since the epoch.
int64_t now_seconds() noexcept;

// Wire names of the cipher codes.
inline constexpr const char *kCipherNone = "none";
inline constexpr const char *kCipherHmacSha256 = "hmac-sha256";
inline constexpr const char *kVersion = "0.4";

// Length of an HMAC-SHA256 signature in hexadecimal digits.
inline constexpr std::size_t kSignatureHexLen = 64;
inline constexpr std::size_t kKeyLen = 32;

// Key-derivation parameters, fixed for every node of a bus.
inline constexpr const char kKeySalt[] = "zorv";
inline constexpr unsigned kKeyIterations = 4096;

// Length of a bus address in bytes.
inline constexpr std::size_t kAddrLen = Zorv_ADDR_LEN;

// Largest datagram that a read takes; the receive buffer holds one byte more.
inline constexpr std::size_t kMaxDatagram = 65536;

// The span between the quotes of the value of the first "signature" key, in
// the text up to its first NUL, whose value has the wanted shape. For
// signing the value must be a run of '0'; for checking anything but '"'.
struct Span {
    std::size_t offset;
    std::size_t length;
};
enum class Locate { Sign, Check };
std::optional<Span> locate_signature(const char *text, Locate mode) noexcept;

// The first key that bus holds for cipher, or nullptr: the one that signs.
const unsigned char *find_key(const Zorv_businfo_t *bus, uint32_t cipher) noexcept;

// Byte-for-byte equality of a JSON string value with text of text_len bytes.
bool json_string_equals(const json_object *value, const char *text, std::size_t text_len);

// Signs the terminated, serialized message text in place.
bool compute_signature(const Zorv_businfo_t *bus, char *msg, uint32_t cipher_flag);

// Verifies a received datagram of nread bytes against every key that bus
// holds for cipher_flag, in order; buf has room for one more byte and is
// changed (terminated, signature zeroed). signature is the header's value,
// whole (a JSON string may hold NUL bytes). Yields Zorv_REFUSED_NOTHING,
// Zorv_REFUSED_NO_KEY or Zorv_REFUSED_SIGNATURE.
int verify_signature(const Zorv_businfo_t *bus, char *buf, std::size_t nread, uint32_t cipher_flag,
                     std::string_view signature);

// verify_signature, as a yes or no.
bool check_signature(const Zorv_businfo_t *bus, char *buf, std::size_t nread, uint32_t cipher_flag,
                     std::string_view signature);

// PBKDF2-HMAC-SHA256 of a pass phrase: the bus key derivation with its
// parameters open, so that it can be checked against published vectors.
void derive_key(const void *passphrase, std::size_t passphrase_len, const void *salt,
                std::size_t salt_len, unsigned iterations, unsigned char *out, std::size_t out_len);

// A new JSON array of copies of the strings of a NULL-ended list.
JsonPtr string_array(const char *const *list);

// How a sender lays out and serializes a message: the two senders differ
// in the place of "targets" in the header and in the serializer's flags.
struct WireForm {
    bool targets_before_source;
    int serializer_flags;
};
// Zorv_write_busv: "source" first, plain numbers.
inline constexpr WireForm kFormOfBusv{false, JSON_C_TO_STRING_PLAIN};
// Zorv_write_busl: "targets" first, floating-point numbers without
// trailing zeros.
inline constexpr WireForm kFormOfBusl{true, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOZERO};

} // namespace zorv
