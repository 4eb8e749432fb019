// SPDX-License-Identifier: MIT
// signature.cpp - locating, computing and checking message signatures, and
// deriving bus keys from pass phrases.
#include <cstdlib>
#include <cstring>

#include <nettle/base16.h>
#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>

#include "boundary.hpp"
#include "hex_compare.hpp"
#include "internal.hpp"
#include "signature.hpp"

namespace zorv::detail {

namespace {

// Signs and checks messages with HMAC-SHA256, computed over the text while the value of its
// "signature" member reads as '0' characters. Signing hashes the prepared text and then writes the
// hexadecimal digest over those zeros; checking locates the value, hashes the text as if the zeros
// were back, and compares. The keys come from the bus on each call. The checks differ in what they
// leave behind: verify_signature keeps the value zeroed, verify_signature_intact writes nothing,
// and verify_before_parse restores the digits. A key can also be derived from a pass phrase.
constexpr char kSignatureKey[] = "\"signature\"";
// The array has 12 bytes with its terminator, so the length is 11, both quotes included.
constexpr std::size_t kSignatureKeyLen = sizeof kSignatureKey - 1;

// The POSIX space class in the C locale.
bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Needs terminated text: the terminator is not a space, so the loop ends there at the latest.
const char *skip_spaces(const char *p) noexcept
{
    while (is_space(*p))
        ++p;
    return p;
}

// Matches the rest of the pattern after a quoted key at key_end: spaces,
// a colon, spaces, a quote, the value and its closing quote.
std::optional<Span> match_value(const char *text, const char *key_end, Locate mode) noexcept
{
    // For the text {"signature": "000"} the key ends at offset 12, the value starts at 15, and the
    // result is Span{15, 3}.
    const char *p = skip_spaces(key_end);
    if (*p != ':')
        return std::nullopt;
    p = skip_spaces(p + 1);
    if (*p != '"')
        return std::nullopt;
    const char *value = p + 1;
    const char *end = value;
    // Signing accepts only a run of zeros closed by a quote, so a payload member such as
    // "signature":"00ab" is passed over and the search goes on to the real placeholder. Checking
    // takes any value up to the next quote.
    if (mode == Locate::Sign) {
        while (*end == '0')
            ++end;
    } else {
        while (*end != '"' && *end != '\0')
            ++end;
    }
    // Also catches text that ends before the closing quote. An empty value passes in both modes,
    // with length 0, so callers that need 64 digits test the length themselves.
    if (*end != '"')
        return std::nullopt;
    return Span{static_cast<std::size_t>(value - text), static_cast<std::size_t>(end - value)};
}

// A context keyed with key, ready for its first update. Keyed anew each
// time: a kept key schedule measured within the noise on SHA extensions
// and would leave key material in every thread's memory.
hmac_sha256_ctx keyed(const unsigned char *key)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, kKeyLen, key);
    return ctx;
}

void hmac_sha256(const unsigned char *key, const void *data, std::size_t len,
                 uint8_t digest[SHA256_DIGEST_SIZE])
{
    hmac_sha256_ctx ctx = keyed(key);
    hmac_sha256_update(&ctx, len, static_cast<const uint8_t *>(data));
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

} // namespace

std::optional<Span> locate_signature(const char *text, Locate mode) noexcept
{
    // Leftmost match: try each occurrence of the quoted key in turn.
    for (const char *key = std::strstr(text, kSignatureKey); key != nullptr;
         key = std::strstr(key + 1, kSignatureKey)) {
        if (auto span = match_value(text, key + kSignatureKeyLen, mode))
            return span;
    }
    return std::nullopt;
}

// Returns the first entry of that cipher, so the order of securities decides which key
// compute_signature signs with. The pointer refers into the bus and lives no longer than its
// entry.
const unsigned char *find_key(const Zorv_businfo_t *bus, uint32_t cipher) noexcept
{
    if (bus->securities == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < bus->securities_nb; ++i)
        if (bus->securities[i].cipher == cipher)
            return bus->securities[i].key;
    return nullptr;
}

// Writes into msg only on the last step; on false the text is unchanged. Zorv_CIPHER_NONE succeeds
// without looking for a placeholder.
bool compute_signature(const Zorv_businfo_t *bus, char *msg, uint32_t cipher_flag)
{
    if (cipher_flag == Zorv_CIPHER_NONE)
        return true;
    const unsigned char *key = find_key(bus, cipher_flag);
    if (key == nullptr || cipher_flag != Zorv_CIPHER_HMAC_SHA256)
        return false;

    auto span = locate_signature(msg, Locate::Sign);
    if (!span || span->length != kSignatureHexLen)
        return false;

    uint8_t digest[SHA256_DIGEST_SIZE];
    // The digest must be complete before the encoding below, since it covers the zeros that the
    // encoding overwrites.
    hmac_sha256(key, msg, std::strlen(msg), digest);
    // Encodes straight over the placeholder: the text keeps its length.
    base16_encode_update(msg + span->offset, SHA256_DIGEST_SIZE, digest);
    return true;
}

// Needs nread + 1 writable bytes in buf. Once the value is located it stays zeroed, whatever the
// verdict, so signature must not point into buf.
int verify_signature(const Zorv_businfo_t *bus, char *buf, std::size_t nread, uint32_t cipher_flag,
                     std::string_view signature)
{
    // An unsigned message must carry no signature at all; one that names no cipher but has a
    // signature is refused.
    if (cipher_flag == Zorv_CIPHER_NONE)
        return signature.empty() ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_SIGNATURE;
    // Past this point securities is not null and has a matching entry, which the loop below relies
    // on.
    if (find_key(bus, cipher_flag) == nullptr)
        return Zorv_REFUSED_NO_KEY;
    if (cipher_flag != Zorv_CIPHER_HMAC_SHA256 || signature.size() != kSignatureHexLen)
        return Zorv_REFUSED_SIGNATURE;

    buf[nread] = '\0';
    auto span = locate_signature(buf, Locate::Check);
    if (!span)
        return Zorv_REFUSED_SIGNATURE;
    // Restores the text the sender hashed: same length, with '0' characters in place of the
    // digits.
    std::memset(buf + span->offset, '0', span->length);

    // During a change of key the bus holds the new key and the old one:
    // a message signed with any of them is genuine.
    for (uint32_t i = 0; i < bus->securities_nb; ++i) {
        if (bus->securities[i].cipher != cipher_flag)
            continue;
        uint8_t digest[SHA256_DIGEST_SIZE];
        hmac_sha256(bus->securities[i].key, buf, nread, digest);
        // All 64 characters must be hexadecimal digits, of either case.
        if (hex_equals(signature.data(), digest, SHA256_DIGEST_SIZE))
            return Zorv_REFUSED_NOTHING;
    }
    return Zorv_REFUSED_SIGNATURE;
}

namespace {

// HMAC-SHA256 of text with len bytes at span read as '0'.
void hmac_with_zeroed_span(const unsigned char *key, const char *text, std::size_t len, Span span,
                           uint8_t digest[SHA256_DIGEST_SIZE])
{
    // Holds the character '0', not zero bytes, and is filled at compile time. A value of 64 digits
    // takes one pass of the loop below; one of 100 takes two, of 64 and 36.
    struct Zeros {
        char c[64];
        constexpr Zeros() : c()
        {
            for (char &z : c)
                z = '0';
        }
    };
    static constexpr Zeros kZeros;
    hmac_sha256_ctx ctx = keyed(key);
    const auto *bytes = reinterpret_cast<const uint8_t *>(text);
    hmac_sha256_update(&ctx, span.offset, bytes);
    // The place is at most the text's length; fed in blocks of 64 zeros.
    for (std::size_t left = span.length; left > 0;) {
        std::size_t n = left < 64 ? left : 64;
        hmac_sha256_update(&ctx, n, reinterpret_cast<const uint8_t *>(kZeros.c));
        left -= n;
    }
    // The span must end within len, or the unsigned difference len - after would wrap to a huge
    // length.
    std::size_t after = span.offset + span.length;
    hmac_sha256_update(&ctx, len - after, bytes + after);
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

} // namespace

// Gives the verdicts of verify_signature without writing to buf. The caller must therefore have
// put a terminator at buf[nread] already, as the search runs up to a zero byte.
int verify_signature_intact(const Zorv_businfo_t *bus, const char *buf, std::size_t nread,
                            uint32_t cipher_flag, std::string_view signature)
{
    if (cipher_flag == Zorv_CIPHER_NONE)
        return signature.empty() ? Zorv_REFUSED_NOTHING : Zorv_REFUSED_SIGNATURE;
    if (find_key(bus, cipher_flag) == nullptr)
        return Zorv_REFUSED_NO_KEY;
    if (cipher_flag != Zorv_CIPHER_HMAC_SHA256 || signature.size() != kSignatureHexLen)
        return Zorv_REFUSED_SIGNATURE;
    auto span = locate_signature(buf, Locate::Check);
    if (!span)
        return Zorv_REFUSED_SIGNATURE;
    for (uint32_t i = 0; i < bus->securities_nb; ++i) {
        if (bus->securities[i].cipher != cipher_flag)
            continue;
        uint8_t digest[SHA256_DIGEST_SIZE];
        hmac_with_zeroed_span(bus->securities[i].key, buf, nread, *span, digest);
        if (hex_equals(signature.data(), digest, SHA256_DIGEST_SIZE))
            return Zorv_REFUSED_NOTHING;
    }
    return Zorv_REFUSED_SIGNATURE;
}

// Hashes the pieces in order as one text, so the caller can sign a message that is not contiguous.
// The pieces must hold zeros where the signature goes, or a check will not reproduce the digest.
// Exactly 64 characters are written at place, with no terminator, and only after all pieces are
// read, so place may lie inside one of them.
void sign_pieces_at(const unsigned char *key, char *place, const Piece *pieces, std::size_t count)
{
    hmac_sha256_ctx ctx = keyed(key);
    for (std::size_t i = 0; i < count; ++i)
        hmac_sha256_update(&ctx, pieces[i].len, static_cast<const uint8_t *>(pieces[i].data));
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    base16_encode_update(place, SHA256_DIGEST_SIZE, digest);
}

// Tries the HMAC keys before the header's cipher and signature are known, taking the digits
// straight from the text. With no such key or no value of 64 characters, tried is not set and
// nothing was decided. Needs nread + 1 writable bytes in buf.
EarlyVerdict verify_before_parse(const Zorv_businfo_t *bus, char *buf, std::size_t nread)
{
    EarlyVerdict v;
    buf[nread] = '\0';
    if (find_key(bus, Zorv_CIPHER_HMAC_SHA256) == nullptr)
        return v;
    auto span = locate_signature(buf, Locate::Check);
    if (!span || span->length != kSignatureHexLen)
        return v;
    v.tried = true;
    char *place = buf + span->offset;
    std::memcpy(v.digits, place, kSignatureHexLen);
    std::memset(place, '0', kSignatureHexLen);
    // Stops at the first key that fits, so a later key cannot overwrite a genuine verdict.
    for (uint32_t i = 0; i < bus->securities_nb && !v.genuine; ++i) {
        if (bus->securities[i].cipher != Zorv_CIPHER_HMAC_SHA256)
            continue;
        uint8_t digest[SHA256_DIGEST_SIZE];
        hmac_sha256(bus->securities[i].key, buf, nread, digest);
        v.genuine = hex_equals(v.digits, digest, SHA256_DIGEST_SIZE);
    }
    // Done for either verdict, so that whatever reads buf next finds the digits as received.
    std::memcpy(place, v.digits, kSignatureHexLen);
    return v;
}

// Reduces the reason for a refusal to yes or no; buf is changed just as verify_signature changes
// it.
bool check_signature(const Zorv_businfo_t *bus, char *buf, std::size_t nread, uint32_t cipher_flag,
                     std::string_view signature)
{
    return verify_signature(bus, buf, nread, cipher_flag, signature) == Zorv_REFUSED_NOTHING;
}

void derive_key(const void *passphrase, std::size_t passphrase_len, const void *salt,
                std::size_t salt_len, unsigned iterations, unsigned char *out, std::size_t out_len)
{
    // Nettle takes the iteration count before the salt, unlike derive_key, and requires it to be
    // at least 1.
    pbkdf2_hmac_sha256(passphrase_len, static_cast<const uint8_t *>(passphrase), iterations,
                       salt_len, static_cast<const uint8_t *>(salt), out_len, out);
}

} // namespace zorv::detail

// Returns kKeyLen raw bytes from malloc, which the caller releases with free, or nullptr when
// memory runs out. The pass phrase must be a terminated string. Salt and iteration count are
// fixed, so equal phrases give equal keys on every device.
unsigned char *Zorv_pbkdf2_hmac_sha256(const char *passphrase)
try {
    auto *key = static_cast<unsigned char *>(std::malloc(zorv::detail::kKeyLen));
    if (key == nullptr)
        return nullptr;
    // The salt's length leaves out its terminator; counting it would derive a different key.
    zorv::detail::derive_key(passphrase, std::strlen(passphrase), zorv::detail::kKeySalt,
                             sizeof zorv::detail::kKeySalt - 1, zorv::detail::kKeyIterations, key,
                             zorv::detail::kKeyLen);
    return key;
}
ZORV_BOUNDARY(nullptr)
