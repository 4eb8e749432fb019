// SPDX-License-Identifier: MIT
// homeassistant.hpp - Home Assistant's MQTT discovery for the devices that
// the bridge keeps: the retained configuration topics and payloads that
// make each device, and the bridge itself, appear in Home Assistant.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "devices.hpp"
#include "topics.hpp"

namespace zorvtool {

// One retained configuration: its topic and payload.
using HaConfig = std::pair<std::string, std::string>;

class HomeAssistant {
public:
    // prefix: the discovery prefix ("homeassistant"); the bridge's own
    // address, site and topics.
    HomeAssistant(std::string prefix, const std::string &bridge_addr, std::string site,
                  const Topics &topics);

    // Where Home Assistant says it (re)started: "online" asks for every
    // configuration again.
    std::string birth_topic() const { return prefix_ + "/status"; }

    // The configurations of a device: a connectivity binary sensor from its
    // availability, and the time it was last heard.
    std::vector<HaConfig> device(const DeviceState &d) const;
    // Their topics alone, to remove them (an empty retained payload).
    std::vector<std::string> device_topics(const std::string &addr) const;
    // The bridge's own entry, which the devices name as their way in.
    HaConfig bridge() const;

private:
    std::string prefix_;
    std::string bridge_id_;
    std::string site_;
    const Topics &topics_;
};

// An address as a Home Assistant identifier, of [A-Za-z0-9_-] only: every
// other byte is written _XX.
std::string ha_id(const std::string &raw);

} // namespace zorvtool
