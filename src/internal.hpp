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

// Writes one formatted line, ended by its newline, to the logger when one
// is set, else to Zorv_error_log when it is set: a warning without a code,
// as a refused datagram is.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// As log_line, at level (Zorv_LOG_ERR or Zorv_LOG_WARNING) for the failure
// code (enum Zorv_err).
void log_coded(int level, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The outcome of an operation that can fail: an enum Zorv_err, the errno of
// the system call that failed (0 for none), and whether the failure was
// logged on the way.
struct Status {
    int code = Zorv_OK;
    int sys_errno = 0;
    bool logged = false;

    bool ok() const noexcept { return code == Zorv_OK; }
};

// A failure with the system's errno, logged.
inline Status logged_failure(int code, int sys_errno = 0) noexcept
{
    return Status{code, sys_errno, true};
}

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
