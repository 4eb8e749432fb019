// SPDX-License-Identifier: MIT
// bridge.hpp - the bridge's parts together: the bus side, the broker side
// and the publisher, over one table of devices and one set of counters,
// driven by the subcommand's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge_settings.hpp"
#include "broker_side.hpp"
#include "bus_side.hpp"
#include "counters.hpp"
#include "devices.hpp"
#include "mqtt.hpp"
#include "publisher.hpp"
#include "state_file.hpp"
#include "zorv.hpp"

namespace zorvtool {

class Bridge {
public:
    // bus: where the bridge reads; sender: the socket it sends through;
    // me: its own device, which sends in send_cipher; mqtt: the session,
    // whose events the bridge takes from now on.
    Bridge(Settings settings, const zorv::Bus &bus, const zorv::Bus &sender, zorv::Device me,
           uint32_t send_cipher, Mqtt &mqtt);
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Reads what the bus holds and publishes it together.
    void read_bus();
    // Time-driven work: devices that went quiet or are forgotten, the
    // bridge's own alive notification, the counters, Home Assistant.
    void tick(double mono, double wall);
    void drain() { publisher_.drain(); }
    bool can_drain() const { return publisher_.can_drain(); }
    // Marks the devices and the bridge offline, and leaves the broker; the
    // summary on stdout.
    void finish();
    // The counters in the Prometheus text format, for --metrics.
    std::string metrics() const;

private:
    Settings s_;
    Counters c_;
    Mqtt &mqtt_;
    DeviceTable devices_;
    Publisher publisher_;
    BusSide bus_;
    BrokerSide broker_;
    // The table in a file, with --state-file, and when it is written next.
    std::optional<StateFile> state_;
    double state_due_ = 0;
    double state_written_ = 0;
    std::size_t state_devices_ = 0; // the table's size and devices online at the last write
    std::size_t state_online_ = 0;
    void keep_state();
};

} // namespace zorvtool
