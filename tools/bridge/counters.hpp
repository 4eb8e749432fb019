// SPDX-License-Identifier: MIT
// counters.hpp - what the bridge counts, and the two forms it shows them
// in: the retained JSON object of PREFIX/bridge/counters (and the summary
// at the end), and the Prometheus text of --metrics.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "mqtt.hpp"

namespace zorvtool {

// The state of the moment that the counts are shown beside.
struct Gauges {
    std::size_t devices = 0;
    std::size_t online = 0;
    std::size_t queued = 0;
    std::size_t queued_bytes = 0;
};

struct Counters {
    std::size_t bus_datagrams = 0;
    std::size_t bus_refused = 0;
    std::size_t own_skipped = 0;
    std::size_t published = 0;
    std::size_t queue_dropped = 0;
    std::size_t unsafe_topic = 0;
    // Devices left out of a full table: none since a new device always
    // finds room; kept for the subscribers that read it.
    std::size_t devices_dropped = 0;
    std::size_t devices_evicted = 0;
    std::size_t devices_forgotten = 0;
    std::size_t sent = 0;
    std::size_t send_refused = 0;
    std::size_t federated_in = 0;
    std::size_t federated_own = 0;
    std::size_t federated_refused = 0;
    // Of those refused: without a signature that verifies under the
    // federation key, and signed but seen before within the window.
    std::size_t federated_unverified = 0;
    std::size_t federated_replayed = 0;
    std::size_t status_corrected = 0;
    std::size_t devices_read_back = 0;
    // Messages that a federating bridge left alone because its bus had
    // carried them already: another bridge's copy read on the bus, or a
    // message of another site that the bus had.
    std::size_t bus_echoes = 0;
    // The datagrams of bus_refused by the words of their reason.
    std::map<std::string, std::size_t> refused_by_reason;

    // The JSON object of the counters topic and the summary.
    std::string json(const Gauges &g, const Mqtt &mqtt) const;
    // The Prometheus text format, every series labelled with the site.
    std::string metrics(const std::string &site, const Gauges &g, const Mqtt &mqtt) const;
};

} // namespace zorvtool
