// SPDX-License-Identifier: MIT
// signature.hpp - locating, computing and verifying a message's signature,
// and deriving the bus key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal.hpp"

namespace zorv::detail {

// Length of an HMAC-SHA256 signature in hexadecimal digits.
inline constexpr std::size_t kSignatureHexLen = 64;
inline constexpr std::size_t kKeyLen = 32;

// Key-derivation parameters, fixed for every node of a bus.
inline constexpr const char kKeySalt[] = "zorv";
inline constexpr unsigned kKeyIterations = 4096;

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

// Signs the terminated, serialized message text in place.
bool compute_signature(const Zorv_businfo_t *bus, char *msg, uint32_t cipher_flag);

// Verifies a received datagram of nread bytes against every key that bus
// holds for cipher_flag, in order; buf has room for one more byte and is
// changed (terminated, signature zeroed). signature is the header's value,
// whole (a JSON string may hold NUL bytes). Yields Zorv_REFUSED_NOTHING,
// Zorv_REFUSED_NO_KEY or Zorv_REFUSED_SIGNATURE.
int verify_signature(const Zorv_businfo_t *bus, char *buf, std::size_t nread, uint32_t cipher_flag,
                     std::string_view signature);

// A signature checked before the datagram is parsed, at the place where
// verification finds it: whether any key of the bus makes its digits, and
// the digits, so that the check after the parse can take the verdict when
// the header's signature is those very digits.
struct EarlyVerdict {
    bool tried = false;   // the bus holds a key and the place holds 64 characters
    bool genuine = false; // a key's HMAC is the digits
    char digits[kSignatureHexLen] = {};
};

// The early check of the nread bytes of buf, which is terminated and left
// as it was (the signature is zeroed for the HMAC and put back).
EarlyVerdict verify_before_parse(const Zorv_businfo_t *bus, char *buf, std::size_t nread);

// verify_signature without changing buf: the HMAC is taken over the text
// with the signature's place read as zeros. buf is terminated at nread.
int verify_signature_intact(const Zorv_businfo_t *bus, const char *buf, std::size_t nread,
                            uint32_t cipher_flag, std::string_view signature);

// Signs a message sent in pieces with key: the HMAC over every piece in
// order, with the placeholder of zeros at place (inside a piece), whose 64
// digits it then replaces.
struct Piece {
    const void *data;
    std::size_t len;
};
void sign_pieces_at(const unsigned char *key, char *place, const Piece *pieces, std::size_t count);

// verify_signature, as a yes or no.
bool check_signature(const Zorv_businfo_t *bus, char *buf, std::size_t nread, uint32_t cipher_flag,
                     std::string_view signature);

// PBKDF2-HMAC-SHA256 of a pass phrase: the bus key derivation with its
// parameters open, so that it can be checked against published vectors.
void derive_key(const void *passphrase, std::size_t passphrase_len, const void *salt,
                std::size_t salt_len, unsigned iterations, unsigned char *out, std::size_t out_len);

} // namespace zorv::detail
