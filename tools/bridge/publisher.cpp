// SPDX-License-Identifier: MIT
// publisher.cpp - the bridge's publishes to the broker.
#include "publisher.hpp"

#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "common.hpp"
#include "federation.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// Queue drops are told at most this often.
constexpr double kDropNotePeriod = 10.0;
// How often the counters go to the broker, when they changed.
constexpr double kCountersPeriod = 2.0;

} // namespace

Publisher::Publisher(const Settings &settings, Counters &counters, Mqtt &mqtt, DeviceTable &devices)
    : s_(settings), c_(counters), mqtt_(mqtt), devices_(devices),
      federation_seq_(std::random_device{}() * (uint64_t{1} << 32))
{
    if (s_.homeassistant)
        ha_.emplace(*s_.homeassistant, s_.address, s_.site, s_.topics);
}

void Publisher::message(std::string topic, std::string payload)
{
    enqueue(Pending{std::move(topic), signed_payload(std::move(payload))});
}

// A message payload as published: signed under the federation key when
// the bridge holds one, so that the other sites can tell it from what any
// client of the broker may publish.
std::string Publisher::signed_payload(std::string payload)
{
    if (!s_.federation_key)
        return payload;
    return sign_federated(payload, *s_.federation_key, static_cast<int64_t>(std::floor(wall_now())),
                          federation_seq_++);
}

// The oldest go when the queue holds too many messages, or when it and
// what libmosquitto holds of the session's publishes (a stalled broker
// acknowledges nothing) hold too many bytes.
void Publisher::enqueue(Pending p)
{
    queued_bytes_ += p.bytes();
    queue_.push_back(std::move(p));
    while (queue_.size() > s_.queue ||
           (queued_bytes_ + mqtt_.held_bytes() > s_.queue_bytes && queue_.size() > 1)) {
        queued_bytes_ -= queue_.front().bytes();
        queue_.pop_front();
        ++c_.queue_dropped;
    }
}

void Publisher::drain()
{
    if (queue_.empty() || !mqtt_.connected())
        return;
    while (!queue_.empty()) {
        Pending &p = queue_.front();
        if (!mqtt_.publish_message(p.topic, p.payload)) {
            mqtt_.flush();
            if (!mqtt_.publish_message(p.topic, p.payload))
                break;
        }
        queued_bytes_ -= p.bytes();
        queue_.pop_front();
        ++c_.published;
    }
    mqtt_.flush();
}

void Publisher::tell_drops(double mono)
{
    if (c_.queue_dropped == drops_told_ || mono < next_drop_note_)
        return;
    say("the queue is full (" + std::to_string(queue_.size()) + " messages, " +
        std::to_string(queued_bytes_) + " bytes" + (mqtt_.ready() ? "" : ", no broker") +
        "): the oldest are dropped, " + std::to_string(c_.queue_dropped) + " so far");
    drops_told_ = c_.queue_dropped;
    next_drop_note_ = mono + kDropNotePeriod;
}

// Whether libmosquitto holds so much of the session's publishes that
// device objects wait: half of --queue-bytes, the other half being the
// messages' at least.
bool Publisher::session_full() const { return mqtt_.held_bytes() > s_.queue_bytes / 2; }

// A device's object is state, of which only the last counts: while the
// session is full it waits, one entry per device whatever the number of
// changes, and goes once the broker took what came before.
void Publisher::device(DeviceState &d)
{
    if (mqtt_.connected() && session_full() && !stopping_) {
        deferred_.insert(d.address);
        return;
    }
    deferred_.erase(d.address);
    auto topic = s_.topics.device(d.address);
    auto avail = s_.topics.availability(d.address);
    if (!topic || !avail)
        return;
    mqtt_.publish(*topic, device_object(d), 1, true);
    mqtt_.publish(*avail, d.online ? "online" : "offline", 1, true);
    if (ha_)
        homeassistant_entries(d);
}

// A device's Home Assistant configurations go only when they differ from
// those this session already holds: most changes of a device (its last
// hearing) change none of them.
void Publisher::homeassistant_entries(DeviceState &d)
{
    std::vector<HaConfig> configs = ha_->device(d);
    std::size_t digest = configs.size();
    for (const HaConfig &c : configs)
        digest = digest * 1000003u ^ std::hash<std::string>{}(c.second);
    digest |= 1; // never 0, which says that none went
    if (digest == d.ha_sent)
        return;
    d.ha_sent = digest;
    for (const HaConfig &c : configs)
        mqtt_.publish(c.first, c.second, 1, true);
}

void Publisher::deferred()
{
    while (!deferred_.empty() && mqtt_.connected() && !session_full()) {
        std::string addr = *deferred_.begin();
        deferred_.erase(deferred_.begin());
        auto it = devices_.all_mutable().find(addr);
        if (it != devices_.all_mutable().end())
            device(it->second);
    }
}

void Publisher::unpublish(const std::string &addr)
{
    deferred_.erase(addr);
    std::vector<std::string> topics;
    if (auto t = s_.topics.device(addr))
        topics.push_back(*t);
    if (auto t = s_.topics.availability(addr))
        topics.push_back(*t);
    if (ha_)
        for (std::string &t : ha_->device_topics(addr))
            topics.push_back(std::move(t));
    for (const std::string &t : topics)
        mqtt_.publish(t, "", 1, true);
}

void Publisher::everything()
{
    if (ha_) {
        HaConfig b = ha_->bridge();
        mqtt_.publish(b.first, b.second, 1, true);
    }
    for (auto &[addr, d] : devices_.all_mutable()) {
        d.ha_sent = 0; // a new session, or Home Assistant, holds none of them
        device(d);
    }
}

void Publisher::counters_due(double mono)
{
    if (mono < next_counters_)
        return;
    std::string now = counters();
    if (now != counters_sent_ && mqtt_.publish(s_.topics.counters, now, 0, true))
        counters_sent_ = now;
    next_counters_ = mono + kCountersPeriod;
}

void Publisher::counters_again()
{
    counters_sent_.clear();
    next_counters_ = 0;
}

// What is left retained must not say online: every device and the bridge
// go offline, those whose object waited for room too.
void Publisher::offline()
{
    stopping_ = true;
    drain();
    for (auto &[addr, d] : devices_.all_mutable())
        if (d.online || deferred_.count(addr) > 0) {
            d.online = false;
            device(d);
        }
    mqtt_.publish(s_.topics.counters, counters(), 0, true);
    mqtt_.publish(s_.topics.status, "offline", 1, true);
}

void Publisher::refusal(const std::string &topic, const std::string &why)
{
    say("refused a payload on " + printable(topic) + ": " + printable(why));
    zorv::Json o = zorv::Json::object();
    json_object_object_add(o.get(), "topic", zorv::Json::string(topic).release());
    json_object_object_add(o.get(), "reason", zorv::Json::string(why).release());
    mqtt_.publish(s_.topics.error, utf8_json(o.dump(kJsonFlags)), 0, false);
}

Gauges Publisher::gauges() const
{
    return {devices_.size(), devices_.online(), queue_.size(), queued_bytes_};
}

} // namespace zorvtool
