// SPDX-License-Identifier: MIT
// topics.hpp - the MQTT topics of the bridge, and how strings from
// the bus become topic levels without ever adding a level or a wildcard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvtool {

// Longest wire string (msgType, action, device type) that becomes a topic
// level, in bytes before escaping.
inline constexpr std::size_t kMaxTopicName = 64;

// A string from the wire as one topic level: letters, digits, '-' and '_'
// are kept, every other byte (the separators and wildcards "/+#", the '.'
// that NATS refuses and RabbitMQ reads as a separator, NUL, '%', anything
// outside ASCII) becomes %XX with upper-case hex digits. So the level is
// valid UTF-8, holds no separator or wildcard of any broker and decodes
// back to the same bytes. nullopt for an empty string or one longer than
// kMaxTopicName.
std::optional<std::string> topic_level(std::string_view raw);

// Why a site name cannot be used ("" when it can): it is one topic level
// of letters, digits and "-._", at most kMaxTopicName bytes.
std::string site_problem(std::string_view site);
// The topic level of a usable site name: topic_level(), so "hall.1" is
// "hall%2E1".
std::string site_level(std::string_view site);

// Why a topic prefix cannot be used ("" when it can): levels separated by
// '/', none empty, no wildcard, no NUL, not starting with '$'.
std::string prefix_problem(std::string_view prefix);
// What some brokers make of a usable prefix ("" when every broker takes
// it as it is): a warning, since the prefix is the operator's own choice.
std::string prefix_warning(std::string_view prefix);

// The topics under a prefix.
struct Topics {
    explicit Topics(std::string prefix);
    std::string prefix;
    std::string status;    // PREFIX/bridge/status, retained "online", will "offline"
    std::string error;     // PREFIX/bridge/error, the reasons of refused payloads
    std::string counters;  // PREFIX/bridge/counters, retained
    std::string heartbeat; // PREFIX/bridge/heartbeat, retained, refreshed
    std::string send;      // PREFIX/send, broker to bus
    // PREFIX/msg/<source>/<msgType>/<action>, or nullopt when one of them
    // cannot be a level.
    std::optional<std::string> message(std::string_view source, std::string_view msgType,
                                       std::string_view action) const;
    // PREFIX/device/<addr>, or nullopt.
    std::optional<std::string> device(std::string_view addr) const;
    // PREFIX/device/<addr>/availability, "online" or "offline", or nullopt.
    std::optional<std::string> availability(std::string_view addr) const;
    // PREFIX/device/+: every device object; whether topic is one of them.
    std::string devices_filter() const { return prefix + "/device/+"; }
    bool is_device(std::string_view topic) const;
};

// Federation: the sites share the parent of their prefixes (zorv for the
// default zorv/<site>). The filter that takes the messages of every site,
// "PARENT/+/msg/#"; nullopt when the prefix has a single level.
std::optional<std::string> federation_filter(std::string_view prefix);

// The site level of a topic that the federation filter matched: the level
// after PARENT/. nullopt when the topic is not PARENT/<site>/msg/...
std::optional<std::string> federated_site(std::string_view topic, std::string_view prefix);

} // namespace zorvtool
