// SPDX-License-Identifier: MIT
// counters.cpp - the bridge's counters as JSON and as Prometheus text.
#include "counters.hpp"

#include <utility>
#include <vector>

#include "common.hpp"
#include "metrics.hpp"

namespace zorvtool {

// Renders the bridge's running totals in two forms: a flat JSON object, and Prometheus text whose
// samples carry the site as a label. The totals are plain members, the table and queue sizes come
// in as Gauges, and the session figures are read from Mqtt during the call. Both functions are
// const and build their result afresh, so reading the counts resets nothing. The forms differ in
// content: the JSON has the federation refusals, echoes and failovers, while the text has the
// splits by reason, broker and online state.
std::string Counters::json(const Gauges &g, const Mqtt &mqtt) const
{
    zorv::Json o = zorv::Json::object();
    // json_object_object_add takes over the new number, so nothing is freed here. The cast is
    // needed because json-c's int64 is signed.
    auto put = [&](const char *key, std::size_t v) {
        json_object_object_add(o.get(), key, json_object_new_int64(static_cast<int64_t>(v)));
    };
    put("busDatagrams", bus_datagrams);
    put("busRefused", bus_refused);
    put("ownSkipped", own_skipped);
    put("published", published);
    put("queued", g.queued);
    put("queuedBytes", g.queued_bytes);
    put("queueDropped", queue_dropped);
    put("unsafeTopic", unsafe_topic);
    put("devices", g.devices);
    put("devicesDropped", devices_dropped);
    put("devicesEvicted", devices_evicted);
    put("devicesForgotten", devices_forgotten);
    put("sent", sent);
    put("sendRefused", send_refused);
    put("federatedIn", federated_in);
    put("federatedOwn", federated_own);
    put("federatedRefused", federated_refused);
    put("federatedUnverified", federated_unverified);
    put("federatedReplayed", federated_replayed);
    put("connects", mqtt.connects());
    put("connectAttempts", mqtt.attempts());
    put("failovers", mqtt.failovers());
    put("statusCorrected", status_corrected);
    put("devicesReadBack", devices_read_back);
    put("busEchoes", bus_echoes);
    return o.dump(kJsonFlags);
}

// A family is declared once, ahead of its samples, because the format wants a metric's lines in
// one group. series() does both for a metric with one value; families split by a further label are
// written out by hand.
std::string Counters::metrics(const std::string &site, const Gauges &g, const Mqtt &mqtt) const
{
    MetricsText t;
    using Labels = std::vector<std::pair<std::string, std::string>>;
    const Labels at_site = {{"site", site}};
    auto series = [&](const char *name, const char *type, const char *help, std::size_t v) {
        t.family(name, type, help);
        // A double holds counts exactly up to 2^53.
        t.sample(name, at_site, static_cast<double>(v));
    };
    series("zorv_bridge_bus_datagrams_total", "counter", "Datagrams read from the bus.",
           bus_datagrams);
    t.family("zorv_bridge_bus_refused_total", "counter",
             "Datagrams of the bus not taken, by reason.");
    // While nothing has been refused the map is empty and the family gets no sample. The map's
    // order keeps the reasons sorted from one call to the next.
    for (const auto &[why, n] : refused_by_reason)
        t.sample("zorv_bridge_bus_refused_total", {{"site", site}, {"reason", why}},
                 static_cast<double>(n));
    series("zorv_bridge_published_total", "counter", "Messages of the bus published to the broker.",
           published);
    series("zorv_bridge_queued_messages", "gauge", "Messages waiting for the broker.", g.queued);
    series("zorv_bridge_queued_bytes", "gauge", "Bytes of the messages waiting for the broker.",
           g.queued_bytes);
    series("zorv_bridge_queue_dropped_total", "counter",
           "Messages dropped from the full queue, the oldest first.", queue_dropped);
    series("zorv_bridge_connect_attempts_total", "counter", "Connection attempts to the brokers.",
           mqtt.attempts());
    t.family("zorv_bridge_connects_total", "counter", "Sessions made, by broker.");
    // Both lists are read with the same index, so they must hold the brokers in the same order.
    for (std::size_t i = 0; i < mqtt.brokers().size(); ++i)
        t.sample("zorv_bridge_connects_total",
                 {{"site", site}, {"broker", mqtt.brokers()[i].name()}},
                 static_cast<double>(mqtt.connects_by_broker()[i]));
    series("zorv_bridge_connected", "gauge", "1 while a session is up and ready.",
           mqtt.ready() ? 1 : 0);
    t.family("zorv_bridge_devices", "gauge", "Devices in the table, online or offline.");
    t.sample("zorv_bridge_devices", {{"site", site}, {"state", "online"}},
             static_cast<double>(g.online));
    // The subtraction is unsigned, so g.online must not exceed g.devices. With 5 devices and 3
    // online the sample is 2.
    t.sample("zorv_bridge_devices", {{"site", site}, {"state", "offline"}},
             static_cast<double>(g.devices - g.online));
    series("zorv_bridge_devices_forgotten_total", "counter", "Devices removed after --forget.",
           devices_forgotten);
    series("zorv_bridge_devices_dropped_total", "counter", "Devices left out of a full table.",
           devices_dropped);
    series("zorv_bridge_sent_total", "counter", "Messages sent on the bus from the broker.", sent);
    series("zorv_bridge_federated_in_total", "counter", "Messages of other sites sent on the bus.",
           federated_in);
    return t.text();
}

} // namespace zorvtool
