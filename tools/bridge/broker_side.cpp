// SPDX-License-Identifier: MIT
// broker_side.cpp - what comes from the broker.
#include "broker_side.hpp"

#include <cmath>
#include <cstdlib>

#include "common.hpp"
#include "topics.hpp"

namespace zorvtool {

namespace {

// How far a federated payload's signed time may be from the bridge's clock
// without --max-age, and how many signatures of that window are remembered
// against replays at most (some 8 MiB: 2,000 federated messages a second
// over a minute).
constexpr int64_t kFederationWindow = 60;
constexpr std::size_t kFederationRemembered = std::size_t{1} << 17;
// Home Assistant's configurations go again this long after its birth
// message, at random within it, so that a fleet of bridges does not answer
// a restart all at once.
constexpr double kBirthDelayMin = 0.5;
constexpr double kBirthDelayMax = 5.0;
// After each connection the bridge reads what it left retained under its
// prefix for this long, then stops hearing its own device objects.
constexpr double kReadBackWindow = 10.0;

} // namespace

BrokerSide::BrokerSide(const Settings &settings, Counters &counters, DeviceTable &devices,
                       Publisher &publisher, BusSide &bus, Mqtt &mqtt)
    : s_(settings), c_(counters), devices_(devices), publisher_(publisher), bus_(bus), mqtt_(mqtt),
      replay_(kFederationRemembered), random_(std::random_device{}())
{
    mqtt_.on_connect = [this] { connected(); };
    mqtt_.on_ready = [this] { ready(); };
    // The status is subscribed again with each heartbeat, so that the
    // broker sends its retained value again: a node that was hung and wakes
    // may publish the old session's will long after the failover, and a
    // broker need not deliver that will to the session that took the same
    // client id over (NATS does not, at times).
    mqtt_.on_heartbeat = [this] { mqtt_.subscribe(s_.topics.status, 0); };
    mqtt_.on_disconnect = [](const std::string &line) { say(line); };
    mqtt_.on_message = [this](std::string_view topic, std::string_view payload, bool retained) {
        message(topic, payload, retained);
    };
}

// The session is up: its subscriptions first; the retained state goes once
// the broker answered them (ready), so that a session closed at once never
// says "online".
void BrokerSide::connected()
{
    // Taken either way, so that a send without --allow-send is answered.
    mqtt_.subscribe(s_.topics.send);
    if (s_.federate)
        mqtt_.subscribe(*federation_filter(s_.topics.prefix));
    if (publisher_.homeassistant())
        mqtt_.subscribe(publisher_.homeassistant()->birth_topic());
    // What an earlier run left retained: the devices it knew are taken back
    // and time out as if it had never stopped. QoS 0: the objects come once
    // over this one connection, and NATS makes a JetStream consumer for
    // every QoS 1 subscription, which costs its cluster most when a node is
    // in trouble.
    mqtt_.subscribe(s_.topics.devices_filter(), 0);
    read_back_until_ = 0;
}

void BrokerSide::ready()
{
    if (!s_.quiet)
        say("connected to the broker " + mqtt_.broker().name() + " (" + mqtt_.protocol() + ")");
    mqtt_.publish(s_.topics.status, "online", 1, true);
    // An old session's will may overwrite the status after a failover:
    // hearing it says so (and the heartbeat asks again). Subscribed after
    // the "online", so the broker's answer is that one.
    mqtt_.subscribe(s_.topics.status, 0);
    publisher_.everything();
    publisher_.counters_again();
    read_back_until_ = monotonic_now() + kReadBackWindow;
}

void BrokerSide::read_back_due(double mono)
{
    if (read_back_until_ > 0 && mono >= read_back_until_) {
        read_back_until_ = 0;
        mqtt_.unsubscribe(s_.topics.devices_filter());
    }
}

void BrokerSide::homeassistant_due(double mono)
{
    if (ha_due_ > 0 && mono >= ha_due_) {
        ha_due_ = 0;
        publisher_.everything();
    }
}

void BrokerSide::message(std::string_view topic, std::string_view payload, bool retained)
{
    // Only the broker's store: the own objects published since come back
    // without the flag until the subscription ends.
    if (retained && s_.topics.is_device(topic)) {
        read_back(topic, payload);
        return;
    }
    if (topic == s_.topics.status) {
        status(payload);
        return;
    }
    if (topic == s_.topics.send) {
        from_send(payload);
        return;
    }
    if (publisher_.homeassistant() && topic == publisher_.homeassistant()->birth_topic()) {
        homeassistant_birth(payload);
        return;
    }
    if (!s_.federate)
        return;
    auto site = federated_site(topic, s_.topics.prefix);
    if (!site)
        return;
    if (*site == site_level(s_.site)) {
        ++c_.federated_own;
        return;
    }
    from_site(*site, topic, payload);
}

// A device object that the broker held: taken back into the table.
void BrokerSide::read_back(std::string_view topic, std::string_view payload)
{
    if (payload.empty())
        return;
    auto d = device_from_object(payload);
    if (!d || s_.topics.device(d->address) != std::string(topic))
        return;
    std::string address = d->address;
    if (devices_.restore(std::move(*d)) == DeviceTable::Restored::kMerged)
        publisher_.device(devices_.all_mutable().at(address));
    ++c_.devices_read_back;
}

// The bridge's status as the broker holds it: anything but "online" while
// the bridge runs is an old session's will, and is put right.
void BrokerSide::status(std::string_view payload)
{
    if (payload != "online" && !publisher_.stopping() && mqtt_.connected()) {
        ++c_.status_corrected;
        mqtt_.publish(s_.topics.status, "online", 1, true);
    }
}

void BrokerSide::homeassistant_birth(std::string_view payload)
{
    if (payload == "online") {
        std::uniform_real_distribution<double> delay(kBirthDelayMin, kBirthDelayMax);
        ha_due_ = monotonic_now() + delay(random_);
    }
}

void BrokerSide::from_send(std::string_view payload)
{
    std::string why;
    if (!s_.allow_send)
        why = "sending is off: this bridge runs without --allow-send";
    else if (auto out = parse_send(payload, &why); out && bus_.send(*out, &why)) {
        ++c_.sent;
        return;
    }
    ++c_.send_refused;
    publisher_.refusal(s_.topics.send, why);
}

// How far a signed payload's "federatedAt" may be from this bridge's
// clock: --max-age, or a minute without one.
int64_t BrokerSide::federation_window() const
{
    return s_.max_age > 0 ? s_.max_age : kFederationWindow;
}

// Whether a signed federated payload is new: recent, and not taken before;
// *why and the counters otherwise.
bool BrokerSide::fresh_federated(const VerifiedPayload &v, int64_t at, std::string *why)
{
    auto now = static_cast<int64_t>(std::floor(wall_now()));
    int64_t window = federation_window();
    if (at == 0 || at < now - window || at > now + window) {
        *why = "federatedAt is " + std::to_string(at) + ", more than " + std::to_string(window) +
               " s from this bridge's clock";
        return false;
    }
    switch (replay_.check(v.mac, at, now, window)) {
    case FederationReplay::Result::kFresh:
        return true;
    case FederationReplay::Result::kReplayed:
        ++c_.federated_replayed;
        *why = "replayed: taken once already";
        return false;
    case FederationReplay::Result::kFull:
        *why = "more federated messages within " + std::to_string(window) +
               " s than are remembered against replays (" + std::to_string(kFederationRemembered) +
               ")";
        return false;
    }
    return false;
}

// Why a message of another site is not sent on this bus ("" when it is
// sent): the topic's site level (site, as encoded) is not the payload's,
// it is older than --max-age, or its signature is not new. *flood says
// that the reason is one that a client may repeat at will.
std::string BrokerSide::refused_federated(const Federated &f, const std::string &site,
                                          const std::optional<VerifiedPayload> &verified,
                                          bool *flood)
{
    std::string why;
    if (site_level(f.site) != site)
        return "the payload's site " + json_quote(f.site) + " is not the topic's";
    if (s_.max_age > 0 &&
        (f.timestamp == 0 ||
         std::abs(wall_now() - static_cast<double>(f.timestamp)) > static_cast<double>(s_.max_age)))
        return "older than --max-age";
    if (verified && !fresh_federated(*verified, f.federated_at, &why))
        *flood = true;
    return why;
}

// site: the topic's site level, as encoded.
void BrokerSide::from_site(const std::string &site, std::string_view topic,
                           std::string_view payload)
{
    std::string why;
    std::optional<VerifiedPayload> verified;
    if (s_.federation_key) {
        verified = verify_federated(payload, *s_.federation_key, &why);
        if (!verified) {
            ++c_.federated_unverified;
            ++c_.federated_refused;
            refuse_flood(std::string(topic), why, &told_unverified_);
            return;
        }
        payload = verified->text;
    }
    auto f = parse_federated(payload, &why);
    if (f && f->site == s_.site) {
        ++c_.federated_own;
        return;
    }
    if (f) {
        bool flood = false;
        why = refused_federated(*f, site, verified, &flood);
        if (flood) {
            ++c_.federated_refused;
            refuse_flood(std::string(topic), why, &told_replayed_);
            return;
        }
        // Already here: another federating bridge on this bus sent it, or
        // the bus carried it before it reached the broker.
        if (why.empty() && bus_.carried(*f))
            return;
        if (why.empty() && bus_.send_as(f->source, f->devType, f->message, &why)) {
            ++c_.federated_in;
            return;
        }
    }
    ++c_.federated_refused;
    publisher_.refusal(std::string(topic), why);
}

// A refusal that a client of the broker can repeat at will: told once,
// then counted alone, so that it floods neither the log nor the error
// topic.
void BrokerSide::refuse_flood(const std::string &topic, const std::string &why, bool *told)
{
    if (*told)
        return;
    *told = true;
    publisher_.refusal(topic, why + " (further ones are counted alone)");
}

} // namespace zorvtool
