// SPDX-License-Identifier: MIT
// internal.hpp - what every part of the library shares: the json-c handle,
// the log writer, the error text and the wire's constants. The signature,
// the time arithmetic and the send path have headers of their own.
// Nothing declared here is exported from libzorv.so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "zorv.h"

namespace zorv::detail {

// Owns one reference to a json-c value and drops it when it goes.
struct JsonPut {
    void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Writes one formatted line to Zorv_error_log, when it is set.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value, safe to call from any thread.
const char *error_text(int err) noexcept;

// Wire names of the cipher codes.
inline constexpr const char *kCipherNone = "none";
inline constexpr const char *kCipherHmacSha256 = "hmac-sha256";
inline constexpr const char *kVersion = "0.4";

// Length of a bus address in bytes.
inline constexpr std::size_t kAddrLen = Zorv_ADDR_LEN;

// Largest datagram that a read takes; the receive buffer holds one byte more.
inline constexpr std::size_t kMaxDatagram = 65536;

// Byte-for-byte equality of a JSON string value with text of text_len bytes.
bool json_string_equals(const json_object *value, const char *text, std::size_t text_len);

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

} // namespace zorv::detail
