// SPDX-License-Identifier: MIT
// federation.cpp - signed federation payloads and their replay guard.
#include "federation.hpp"

#include <algorithm>
#include <cstring>

#include <nettle/hmac.h>
#include <nettle/memops.h>

namespace zorvtool {

namespace {

// Adds an HMAC to the end of a JSON object's text, and later cuts it off by position, without
// parsing the JSON. Signing and verifying must agree on these literals to the byte, since the tail
// is found by its length. The MAC that verify_federated returns goes to FederationReplay::check,
// which verifies nothing itself and so must come after it.
constexpr std::string_view kAt = ",\"federatedAt\":";
constexpr std::string_view kSeq = ",\"federationSeq\":";
constexpr std::string_view kSignature = ",\"federationSignature\":\"";
constexpr std::size_t kMacHex = 64;

std::array<unsigned char, 32> mac_of(std::string_view text, const zorv::Key &key)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    hmac_sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    std::array<unsigned char, 32> mac{};
    hmac_sha256_digest(&ctx, mac.size(), mac.data());
    return mac;
}

// Upper case is refused, so a MAC has one spelling only.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string sign_federated(std::string_view payload, const zorv::Key &key, int64_t now,
                           uint64_t seq)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // The last byte is dropped unseen and the new members start with a comma: the payload must end
    // in its closing brace and already have a member.
    std::string text(payload.substr(0, payload.empty() ? 0 : payload.size() - 1));
    text += kAt;
    text += std::to_string(now);
    text += kSeq;
    text += std::to_string(seq);
    text += '}';
    // For {"a":1} at time 100 with number 7, the MAC covers
    // {"a":1,"federatedAt":100,"federationSeq":7}.
    std::array<unsigned char, 32> mac = mac_of(text, key);
    // This brace was there for the MAC; it comes off so that the signature can follow as one more
    // member.
    text.pop_back();
    text += kSignature;
    for (unsigned char b : mac) {
        text += kHex[b >> 4];
        text += kHex[b & 0xf];
    }
    text += "\"}";
    return text;
}

std::optional<VerifiedPayload> verify_federated(std::string_view payload, const zorv::Key &key,
                                                std::string *why)
{
    std::size_t tail = kSignature.size() + kMacHex + 2;
    // The length is tested first, as size() - tail would wrap round on a short payload. The tail
    // is 24 + 64 + 2 = 90 bytes.
    if (payload.size() < tail + 2 ||
        payload.substr(payload.size() - tail, kSignature.size()) != kSignature ||
        payload.substr(payload.size() - 2) != "\"}") {
        *why = "no federation signature: a bridge without the federation key, or a broker "
               "client, published it";
        return std::nullopt;
    }
    std::string_view hex = payload.substr(payload.size() - kMacHex - 2, kMacHex);
    std::array<unsigned char, 32> given{};
    for (std::size_t i = 0; i < given.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "the federation signature is not 64 lower-case hex digits";
            return std::nullopt;
        }
        given[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    VerifiedPayload v;
    // Puts back the brace that signing took off, or the MAC would never match.
    v.text = std::string(payload.substr(0, payload.size() - tail)) + "}";
    v.mac = mac_of(v.text, key);
    // memeql_sec takes the same time wherever the bytes differ, and returns 0 when they do.
    if (memeql_sec(v.mac.data(), given.data(), given.size()) == 0) {
        *why = "bad federation signature: edited, or signed with another key";
        return std::nullopt;
    }
    return v;
}

FederationReplay::Result FederationReplay::check(const std::array<unsigned char, 32> &mac,
                                                 int64_t at, int64_t now, int64_t window)
{
    // What is older than the window is refused by its age: forgotten here.
    while (!seen_.empty() && seen_.begin()->first < now - window)
        seen_.erase(seen_.begin());
    Half half{};
    std::copy_n(mac.begin(), half.size(), half.begin());
    // The time comes first in the pair, so the set's first entry is its oldest.
    std::pair<int64_t, Half> entry{at, half};
    if (seen_.count(entry) > 0)
        return Result::kReplayed;
    // Tested after the lookup, so a replay is still told as one when the set is full. Nothing is
    // evicted to make room: the evicted payload could then be replayed.
    if (seen_.size() >= capacity_)
        return Result::kFull;
    seen_.insert(entry);
    return Result::kFresh;
}

} // namespace zorvtool
