// SPDX-License-Identifier: MIT
// bridge.cpp - the bridge's parts together, and what they do in time.
#include "bridge.hpp"

#include <cstdio>
#include <utility>

#include "common.hpp"

namespace zorvtool {

namespace {

// A device heard without an alive notification counts as gone after this.
constexpr double kDefaultTimeout = 120.0;
// The longest alive timeout that keeps a silent device's place in a full
// table: a datagram may claim any timeout, and made-up sources that claim
// years must not hold their places for years. Real alive periods are far
// shorter.
constexpr double kEvictionTimeoutCap = 3600.0;
// A clean stop waits this long at most for the broker to acknowledge that
// every device and the bridge are offline.
constexpr double kStopWait = 5.0;
// How often the table goes to --state-file when only its times of hearing
// changed: a crash loses at most the times heard since.
constexpr double kStateEvery = 5.0;
// A table whose devices changed goes after this at most: each write is the
// whole table, so a burst of new devices is written a few times, not once
// per device.
constexpr double kStateSoon = 0.5;

} // namespace

Bridge::Bridge(Settings settings, const zorv::Bus &bus, const zorv::Bus &sender, zorv::Device me,
               uint32_t send_cipher, Mqtt &mqtt)
    : s_(std::move(settings)), mqtt_(mqtt),
      devices_(s_.max_devices, kDefaultTimeout, kEvictionTimeoutCap),
      publisher_(s_, c_, mqtt_, devices_),
      bus_(s_, c_, devices_, publisher_, bus, sender, std::move(me), send_cipher),
      broker_(s_, c_, devices_, publisher_, bus_, mqtt_)
{
    if (s_.state_file.empty())
        return;
    // What the last run kept comes back as the objects read back from a
    // broker do: devices not heard since time out from their last hearing.
    state_.emplace(s_.state_file);
    std::string why;
    for (DeviceState &d : state_->read(&why))
        if (devices_.restore(std::move(d)) != DeviceTable::Restored::kNone)
            ++c_.devices_read_back;
    if (!why.empty())
        say("warning: the state file cannot be read: " + why);
}

// Writes the table to the state file when it is due; a failure is said,
// and tried again at the next time.
void Bridge::keep_state()
{
    std::string why;
    if (state_ && !state_->write(devices_, &why))
        say("warning: the state file cannot be written: " + why);
}

void Bridge::read_bus()
{
    bus_.read();
    publisher_.drain();
}

void Bridge::tick(double mono, double wall)
{
    bus_.answers_due();
    publisher_.deferred();
    publisher_.tell_drops(mono);
    bus_.queries_due(mono);
    bus_.expire_due(mono, wall);
    bus_.announce_due(mono);
    publisher_.counters_due(mono);
    broker_.read_back_due(mono);
    broker_.homeassistant_due(mono);
    // A device that appeared, went or came back goes soon; times of
    // hearing every so often.
    bool changed = devices_.size() != state_devices_ || devices_.online() != state_online_;
    if (state_ && (mono >= state_due_ || (changed && mono >= state_written_ + kStateSoon))) {
        state_written_ = mono;
        state_due_ = mono + kStateEvery;
        state_devices_ = devices_.size();
        state_online_ = devices_.online();
        keep_state();
    }
}

void Bridge::finish()
{
    bus_.goodbye();
    // What is left retained must not say online: every device and the
    // bridge go offline, and the broker acknowledges it, before the session
    // ends. Without a session, the next start reads the objects back and
    // times them out.
    if (mqtt_.ready()) {
        publisher_.offline();
        if (!mqtt_.settle(kStopWait))
            say("stopping: " + std::to_string(mqtt_.unacknowledged()) +
                " publishes not acknowledged by the broker within " +
                std::to_string(static_cast<int>(kStopWait)) + " s");
    } else if (!s_.quiet) {
        say("stopping without a broker: the device objects are timed out at the next start");
    }
    keep_state();
    mqtt_.close();
    std::printf("{\"summary\":%s}\n", publisher_.counters().c_str());
}

std::string Bridge::metrics() const { return c_.metrics(s_.site, publisher_.gauges(), mqtt_); }

} // namespace zorvtool
