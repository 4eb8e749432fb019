// SPDX-License-Identifier: MIT
// broker_side.hpp - the bridge as a client of the broker: its session's
// subscriptions and retained status, the device objects that an earlier
// run left and that are taken back, PREFIX/send, Home Assistant's birth,
// and the messages of the other sites that a federating bridge sends on
// its bus.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "bridge_settings.hpp"
#include "bus_side.hpp"
#include "counters.hpp"
#include "devices.hpp"
#include "federation.hpp"
#include "mqtt.hpp"
#include "publisher.hpp"

namespace zorvtool {

class BrokerSide {
public:
    // Takes the session's events: mqtt calls back into this.
    BrokerSide(const Settings &settings, Counters &counters, DeviceTable &devices,
               Publisher &publisher, BusSide &bus, Mqtt &mqtt);
    BrokerSide(const BrokerSide &) = delete;
    BrokerSide &operator=(const BrokerSide &) = delete;

    // The time-driven work: the end of a session's read-back, and Home
    // Assistant's configurations after its birth.
    void read_back_due(double mono);
    void homeassistant_due(double mono);

private:
    void connected();
    void ready();
    void message(std::string_view topic, std::string_view payload, bool retained);
    void read_back(std::string_view topic, std::string_view payload);
    void status(std::string_view payload);
    void homeassistant_birth(std::string_view payload);
    void from_send(std::string_view payload);
    void from_site(const std::string &site, std::string_view topic, std::string_view payload);
    std::string refused_federated(const Federated &f, const std::string &site,
                                  const std::optional<VerifiedPayload> &verified, bool *flood);
    int64_t federation_window() const;
    bool fresh_federated(const VerifiedPayload &v, int64_t at, std::string *why);
    void refuse_flood(const std::string &topic, const std::string &why, bool *told);

    const Settings &s_;
    Counters &c_;
    DeviceTable &devices_;
    Publisher &publisher_;
    BusSide &bus_;
    Mqtt &mqtt_;
    FederationReplay replay_;
    bool told_unverified_ = false;
    bool told_replayed_ = false;
    std::mt19937 random_;
    double ha_due_ = 0;          // monotonic; 0 while none is due
    double read_back_until_ = 0; // monotonic; 0 while none is due
};

} // namespace zorvtool
