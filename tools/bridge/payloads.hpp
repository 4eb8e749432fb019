// SPDX-License-Identifier: MIT
// payloads.hpp - the JSON that the bridge puts on the broker and the
// JSON it takes from it, checked before anything reaches the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "zorv.hpp"

namespace zorvtool {

// Bounds of what the broker may hand over. A datagram holds at most 64 KiB,
// so a larger payload could never be sent anyway; the depth bounds the
// parser's recursion and what the devices must walk.
inline constexpr std::size_t kMaxSendPayload = 16384;
inline constexpr int kMaxSendDepth = 16;
inline constexpr std::size_t kMaxFederatedPayload = std::size_t{96} * 1024;
// What a receiver of the bus takes: the library parses a message of at most
// 31 nested arrays and objects, and a federated payload nests its header
// and body as deep as the message that it becomes.
inline constexpr int kMaxFederatedDepth = 31;
inline constexpr std::size_t kMaxTargets = 256;

// A numeric address and port of a datagram's sender.
struct Peer {
    std::string address;
    int port = 0;
    // "ADDRESS:PORT", one text for one sender.
    std::string text() const { return address + ":" + std::to_string(port); }
};
Peer peer_of(const sockaddr_storage &addr, socklen_t len);

// One JSON text of at most max_size bytes, at most depth arrays and
// objects deep (the outermost counts),
// strictly parsed; nullopt with *why set otherwise.
std::optional<zorv::Json> parse_bounded(std::string_view text, std::size_t max_size, int depth,
                                        std::string *why);

// A message to put on the bus.
struct Outgoing {
    std::string msgType;
    std::string action;
    std::vector<std::string> targets; // none: every device
    zorv::Json body;                  // an object, or empty for none
};

// A PREFIX/send payload: {"msgType", "action", "targets"?, "body"?} and
// nothing else. msgType and action are non-empty strings of at most
// kMaxTopicName bytes without NUL; targets an array of at most kMaxTargets
// 36-byte addresses; body an object.
std::optional<Outgoing> parse_send(std::string_view payload, std::string *why);

// A message that another site's bridge published, to be sent again here
// as its source sent it.
struct Federated {
    std::string site;
    std::string source;
    std::string devType;
    int64_t timestamp = 0;    // the original header's, 0 when it had none
    int64_t federated_at = 0; // "federatedAt" of a signed payload, 0 when none
    Peer sender;              // the datagram's on the origin's bus, when the payload says
    Outgoing message;
};
std::optional<Federated> parse_federated(std::string_view payload, std::string *why);

// The payload of PREFIX/msg/...: the site, the message type and action as
// they are (the topic has them %-encoded), the message's header and body
// and its sender, written in one go from the received message, every byte
// that is not UTF-8 as \ufffd.
std::string message_payload(json_object *jmsg, const Peer &sender, const std::string &site);
// The same payload from a view of the datagram: the header from its
// verified fields, the body its text as it came.
std::string message_payload(const Zorv_view_t &view, const Peer &sender, const std::string &site);

} // namespace zorvtool
