// SPDX-License-Identifier: MIT
// publisher.hpp - what the bridge puts on the broker: the messages of the
// bus through a bounded queue, the retained objects of the devices (only
// the last state of each counts), Home Assistant's configurations, the
// counters and the refusals of what clients published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include "bridge_settings.hpp"
#include "counters.hpp"
#include "devices.hpp"
#include "homeassistant.hpp"
#include "mqtt.hpp"

namespace zorvtool {

class Publisher {
public:
    Publisher(const Settings &settings, Counters &counters, Mqtt &mqtt, DeviceTable &devices);
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    // ---- Messages of the bus, through the queue

    // Queues the payload of a message of the bus, signed under the
    // federation key when the bridge holds one.
    void message(std::string topic, std::string payload);
    // Hands the waiting messages to the session, then lets it write them
    // together.
    void drain();
    // Whether messages wait that the session could take now: not while its
    // socket is full (the loop then waits until it is writable).
    bool can_drain() const { return !queue_.empty() && mqtt_.connected() && !mqtt_.want_write(); }
    // Says that the queue drops messages: once when it starts, then at most
    // every so often while it goes on, with the count so far.
    void tell_drops(double mono);

    // ---- Retained state

    // A device's object, its availability and its Home Assistant entries.
    void device(DeviceState &d);
    // The objects that waited for room, once there is some.
    void deferred();
    // Removes a device's retained topics from the broker.
    void unpublish(const std::string &addr);
    // Every device again, and the bridge's own Home Assistant entry: after
    // a new session, or when Home Assistant restarted.
    void everything();
    // The counters, when they changed since they last went and their
    // period has passed; again whatever they are with a new session.
    void counters_due(double mono);
    void counters_again();
    // Marks every device and the bridge offline, for a clean stop: from
    // then on nothing waits for room.
    void offline();

    // A payload that a client published and the bridge did not take: on
    // stderr and PREFIX/bridge/error.
    void refusal(const std::string &topic, const std::string &why);

    // The Home Assistant discovery, when it is on.
    const std::optional<HomeAssistant> &homeassistant() const { return ha_; }
    // True once the stop has begun.
    bool stopping() const { return stopping_; }
    Gauges gauges() const;
    std::string counters() const { return c_.json(gauges(), mqtt_); }

private:
    // One publish waiting for the broker.
    struct Pending {
        std::string topic;
        std::string payload;
        // What it holds in memory: its texts as allocated, its place in the
        // queue and the allocator's headers of the two texts.
        std::size_t bytes() const
        {
            return topic.capacity() + payload.capacity() + sizeof(Pending) + 2 * kAllocatorHeader;
        }
        static constexpr std::size_t kAllocatorHeader = 16;
    };

    void enqueue(Pending p);
    std::string signed_payload(std::string payload);
    bool session_full() const;
    void homeassistant_entries(DeviceState &d);

    const Settings &s_;
    Counters &c_;
    Mqtt &mqtt_;
    DeviceTable &devices_;
    std::optional<HomeAssistant> ha_;
    std::deque<Pending> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t drops_told_ = 0;
    double next_drop_note_ = 0;
    std::set<std::string> deferred_; // devices whose object waits for room
    bool stopping_ = false;
    std::string counters_sent_;
    double next_counters_ = 0;
    // Numbers the signed payloads, from a random start: a restart of the
    // bridge within the window never gives a number again.
    uint64_t federation_seq_;
};

} // namespace zorvtool
