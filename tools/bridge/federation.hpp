// SPDX-License-Identifier: MIT
// federation.hpp - what crosses the broker between federated sites,
// authenticated under a key that the sites share: a bridge signs each
// message payload that it publishes, and a federating bridge puts on its
// bus only what verifies, once, and recent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "zorv.hpp"

namespace zorvtool {

// A signed payload is the message payload with three members more, the
// last three of its object: "federatedAt", the publishing bridge's time in
// seconds since the epoch, "federationSeq", a number that the bridge
// never gives twice (two messages of a bus may be alike to the byte, a
// retry within the same second, and must not pass for a replay of each
// other), and "federationSignature", 64 hex digits of HMAC-SHA256 under
// the federation key of the payload's text up to and with
// "federationSeq", closed by "}". The signature covers the bytes as they
// are, so that nothing needs to be written again the same way to be
// checked.
std::string sign_federated(std::string_view payload, const zorv::Key &key, int64_t now,
                           uint64_t seq);

// The signed part of a payload (the JSON text that the signature covers)
// and the signature, when the payload ends with a signature that
// verifies under key; nullopt with *why otherwise.
struct VerifiedPayload {
    std::string text;
    std::array<unsigned char, 32> mac{};
};
std::optional<VerifiedPayload> verify_federated(std::string_view payload, const zorv::Key &key,
                                                std::string *why);

// The signatures taken within the window, so that a payload replayed on
// the broker is refused: each is kept until its own "federatedAt" is older
// than the window (its replays are refused by their age from then on), at
// most capacity of them; past that, new payloads are refused rather than
// taken unchecked.
class FederationReplay {
public:
    explicit FederationReplay(std::size_t capacity) : capacity_(capacity) {}
    enum class Result { kFresh, kReplayed, kFull };
    // at: the payload's "federatedAt"; now and window in seconds.
    Result check(const std::array<unsigned char, 32> &mac, int64_t at, int64_t now, int64_t window);
    std::size_t size() const { return seen_.size(); }

private:
    // The first half of a signature is enough to tell one from another.
    using Half = std::array<unsigned char, 16>;
    std::size_t capacity_;
    std::set<std::pair<int64_t, Half>> seen_;
};

} // namespace zorvtool
