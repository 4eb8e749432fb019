// SPDX-License-Identifier: MIT
// bridge.cpp - the bridge subcommand. One loop reads the bus and drives the
// MQTT session: every message accepted on the bus goes to the broker, the
// devices heard are kept as retained objects, and with the options for it
// the broker's messages come back onto the bus.
#include "subcommands.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nettle/sha2.h>
#include <json-c/json_tokener.h>

#include "acceptance.hpp"
#include "saturating.hpp"
#include "common.hpp"
#include "devices.hpp"
#include "federation.hpp"
#include "homeassistant.hpp"
#include "metrics.hpp"
#include "mqtt.hpp"
#include "payloads.hpp"
#include "topics.hpp"
#include "keys.hpp"
#include "options.hpp"
#include "settings.hpp"
#include "validate.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// A password is a line; far more is not one.
constexpr std::size_t kPasswordFileLimit = 4096;

// Datagrams read in one go before the MQTT session gets its turn.
constexpr int kReadBurst = 256;
// getDescription requests per appearance of a device, its alive
// notifications making up for a lost request or reply, and how long a
// request is given before the next alive notification asks again.
constexpr int kDescribeTries = 3;
constexpr double kDescribeRetry = 2.0;
// How often the counters go to the broker, when they changed.
constexpr double kCountersPeriod = 2.0;
// How often the devices whose time ran out, and those gone longer than
// --forget, are looked for.
constexpr double kExpirePeriod = 0.25;
// A device heard without an alive notification counts as gone after this.
constexpr double kDefaultTimeout = 120.0;
// The longest alive timeout that keeps a silent device's place in a full
// table: a datagram may claim any timeout, and made-up sources that claim
// years must not hold their places for years. Real alive periods are far
// shorter.
constexpr double kEvictionTimeoutCap = 3600.0;
// How far a federated payload's signed time may be from the bridge's clock
// without --max-age, and how many signatures of that window are remembered
// against replays at most (some 8 MiB: 2,000 federated messages a second
// over a minute).
constexpr int64_t kFederationWindow = 60;
constexpr std::size_t kFederationRemembered = std::size_t{1} << 17;
// The devices already on the bus are asked to announce themselves when the
// bridge starts, twice in case a datagram is lost.
constexpr double kQueryTimes[] = {0.0, 1.0};
// Home Assistant's configurations go again this long after its birth
// message, at random within it, so that a fleet of bridges does not answer
// a restart all at once.
constexpr double kBirthDelayMin = 0.5;
constexpr double kBirthDelayMax = 5.0;
// The heartbeat is refreshed this often at most (and more often with a
// short keep-alive, whose probe it is).
constexpr double kHeartbeatPeriod = 10.0;
// A clean stop waits this long at most for the broker to acknowledge that
// every device and the bridge are offline.
constexpr double kStopWait = 5.0;
// After each connection the bridge reads what it left retained under its
// prefix for this long, then stops hearing its own device objects.
constexpr double kReadBackWindow = 10.0;
// Queue drops are told at most this often.
constexpr double kDropNotePeriod = 10.0;

struct Settings {
    std::string site;
    std::string address;
    Topics topics{""};
    bool allow_send = false;
    bool federate = false;
    // The key that the federated sites share: it signs every message
    // payload published, and only what verifies under it is sent on the
    // bus. Without one (--federate-unsigned) anything published under the
    // federation filter is.
    std::optional<zorv::Key> federation_key;
    std::size_t queue = 0;
    std::size_t queue_bytes = 0;
    std::size_t max_devices = 0;
    double forget = 0;
    int64_t max_age = 0;
    std::optional<std::string> homeassistant; // discovery prefix, when on
    bool verbose = false;
    bool quiet = false;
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

    std::string json(std::size_t devices, std::size_t queued, std::size_t queued_bytes,
                     const Mqtt &mqtt) const
    {
        zorv::Json o = zorv::Json::object();
        auto put = [&](const char *key, std::size_t v) {
            json_object_object_add(o.get(), key, json_object_new_int64(static_cast<int64_t>(v)));
        };
        put("busDatagrams", bus_datagrams);
        put("busRefused", bus_refused);
        put("ownSkipped", own_skipped);
        put("published", published);
        put("queued", queued);
        put("queuedBytes", queued_bytes);
        put("queueDropped", queue_dropped);
        put("unsafeTopic", unsafe_topic);
        put("devices", devices);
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
        return o.dump(kJsonFlags);
    }
};

// The numeric addresses of this host's interfaces, as peer_of writes them,
// and the unspecified ones: a datagram sent through an interface without an
// address of its family carries those, and can only come from this host.
std::set<std::string> local_addresses()
{
    std::set<std::string> out = {"0.0.0.0", "::"};
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr)
            continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        sockaddr_storage ss{};
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&ss, i->ifa_addr, len);
        out.insert(peer_of(ss, len).address);
    }
    freeifaddrs(list);
    return out;
}

// Senders that the replay guard keeps a window for: at least as many as
// the devices tracked, since every device of the bus may speak within one
// age window (a guard past its bound refuses rather than lets a replay in).
uint32_t guard_senders(std::size_t max_devices)
{
    return static_cast<uint32_t>(
        std::clamp<std::size_t>(max_devices, Zorv_GUARD_SENDERS, Zorv_GUARD_SENDERS_MAX));
}

// A datagram of the bus as the bridge takes it: a view of the batch's
// area (no tree is made to read it), its body made a tree only when a
// description or an alive notification is read from it.
class Datagram {
public:
    explicit Datagram(Zorv_view_t &v) : v_(v) {}

    bool accepted() const { return v_.refusal == Zorv_REFUSED_NOTHING && v_.source != nullptr; }
    int refusal() const { return v_.refusal; }
    const char *refusal_text() const { return Zorv_refusal_text(v_.refusal); }
    const sockaddr_storage &sender() const { return v_.sender; }
    socklen_t sender_length() const { return v_.senderlen; }
    uint32_t cipher_flag() const { return v_.cipher_flag; }
    time_t timestamp() const { return zorv::shared::clamp_to_time(v_.timestamp); }
    std::string_view source() const { return text(v_.source); }
    std::string_view devType() const { return text(v_.devType); }
    std::string_view msgType() const { return text(v_.msgType); }
    std::string_view action() const { return text(v_.action); }
    time_t alive_timeout() const
    {
        return zorv::shared::clamp_to_time(Zorv_view_aliveTimeout(&v_));
    }
    Zorv_view_t *record() { return &v_; }
    const Zorv_view_t &view() const { return v_; }

    // The body's tree, made on the first call; nullptr for none.
    json_object *body() const
    {
        if (!parsed_ && v_.body != nullptr)
            body_ = zorv::Json::adopt(json_tokener_parse(v_.body));
        parsed_ = true;
        return body_.get();
    }

private:
    static std::string_view text(const char *s) { return s ? s : std::string_view(); }

    Zorv_view_t &v_;
    mutable zorv::Json body_;
    mutable bool parsed_ = false;
};

// An integer member of a message's body, 0 when there is none.
int64_t body_integer(const Datagram &m, const char *key)
{
    json_object *v = nullptr;
    if (json_object_object_get_ex(m.body(), key, &v) && json_object_is_type(v, json_type_int))
        return json_object_get_int64(v);
    return 0;
}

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

class Bridge {
public:
    Bridge(Settings settings, const zorv::Bus &bus, const zorv::Bus &sender, zorv::Device me,
           uint32_t send_cipher, Mqtt &mqtt)
        : s_(std::move(settings)), bus_(bus), me_(std::move(me)), send_cipher_(send_cipher),
          mqtt_(mqtt), devices_(s_.max_devices, kDefaultTimeout, kEvictionTimeoutCap),
          random_(std::random_device{}())
    {
        // The bridge in the other cipher it speaks, built once: a request
        // goes out unsigned to an unsigned device, and signed to a signed
        // one, from the same address.
        zorv::DeviceConfig other = me_.config();
        other.sendCipher =
            other.sendCipher == Zorv_CIPHER_NONE ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
        if ((other.supportedCiphers & other.sendCipher) != 0)
            other_.emplace(std::move(*zorv::Device::create(std::move(other))));
        // Everything goes out through a socket of its own, bound to a port
        // of its own: what the bridge itself sent comes back from that port
        // and is known by it, so that it never returns to the broker.
        send_info_ = *sender.info();
        send_info_.addr = bus.info()->addr;
        send_info_.addrlen = bus.info()->addrlen;
        sockaddr_storage own{};
        socklen_t len = sizeof own;
        getsockname(sender.fd(), reinterpret_cast<sockaddr *>(&own), &len);
        own_port_ = peer_of(own, len).port;
        local_ = local_addresses();
        if (s_.homeassistant)
            ha_.emplace(*s_.homeassistant, s_.address, s_.site, s_.topics);
        mqtt_.on_connect = [this] { connected(); };
        mqtt_.on_ready = [this] { ready(); };
        // The status is subscribed again with each heartbeat, so that the
        // broker sends its retained value again: a node that was hung and
        // wakes may publish the old session's will long after the failover,
        // and a broker need not deliver that will to the session that took
        // the same client id over (NATS does not, at times).
        mqtt_.on_heartbeat = [this] { mqtt_.subscribe(s_.topics.status, 1); };
        mqtt_.on_disconnect = [](const std::string &line) { say(line); };
        mqtt_.on_message = [this](std::string_view topic, std::string_view payload, bool retained) {
            from_broker(topic, payload, retained);
        };
    }

    // Reads what the bus holds, kReadBurst datagrams at most, in batches
    // of one system call each; publishes them together.
    void read_bus()
    {
        for (int read = 0; read < kReadBurst;) {
            // Fewer than asked for: the queue was empty when it was read.
            bool empty = bus_.read_views(batch_) < Zorv_READ_MSGS_MAX;
            for (Zorv_view_t &v : batch_) {
                Datagram m(v);
                ++read;
                if (!m.accepted() && m.refusal() == Zorv_REFUSED_RECEIVE) {
                    empty = true; // nothing more to read
                    continue;
                }
                ++c_.bus_datagrams;
                if (!m.accepted())
                    refused_on_bus(m, m.refusal_text());
                else
                    local_message(m);
            }
            if (empty)
                break;
        }
        drain();
    }

    // Time-driven work: devices that went quiet or are forgotten, the
    // bridge's own alive notification, the counters, Home Assistant.
    void tick(double mono, double wall)
    {
        if (start_ == 0)
            start_ = mono;
        Zorv_answers_send_due(&send_info_, me_.info(), &answers_);
        publish_deferred();
        tell_drops(mono);
        while (queries_ < std::size(kQueryTimes) && mono >= start_ + kQueryTimes[queries_]) {
            query_everyone();
            ++queries_;
        }
        if (mono >= next_forget_) {
            for (DeviceState *d : devices_.expire(wall))
                publish_device(*d);
            for (const std::string &addr : devices_.forget(wall, s_.forget)) {
                ++c_.devices_forgotten;
                unpublish_device(addr);
            }
            next_forget_ = mono + kExpirePeriod;
        }
        if (mono >= next_alive_) {
            said("announce the bridge", Zorv_announce(&send_info_, me_.info(), &sys_errno_));
            next_alive_ = mono + me_.config().alivemax;
        }
        if (mono >= next_counters_) {
            std::string now = counters();
            if (now != counters_sent_ && mqtt_.publish(s_.topics.counters, now, 0, true))
                counters_sent_ = now;
            next_counters_ = mono + kCountersPeriod;
        }
        if (read_back_until_ > 0 && mono >= read_back_until_) {
            read_back_until_ = 0;
            mqtt_.unsubscribe(s_.topics.devices_filter());
        }
        if (ha_ && ha_due_ > 0 && mono >= ha_due_) {
            ha_due_ = 0;
            publish_homeassistant();
        }
    }

    // Says that the queue drops messages: once when it starts, then at most
    // every kDropNotePeriod while it goes on, with the count so far.
    void tell_drops(double mono)
    {
        if (c_.queue_dropped == drops_told_ || mono < next_drop_note_)
            return;
        say("the queue is full (" + std::to_string(queue_.size()) + " messages, " +
            std::to_string(queued_bytes_) + " bytes" + (mqtt_.ready() ? "" : ", no broker") +
            "): the oldest are dropped, " + std::to_string(c_.queue_dropped) + " so far");
        drops_told_ = c_.queue_dropped;
        next_drop_note_ = mono + kDropNotePeriod;
    }

    // Hands the waiting messages to the session, then lets it write them
    // together.
    void drain()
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
    // Whether messages wait that the session could take now: not while its
    // socket is full (the loop then waits until it is writable).
    bool can_drain() const { return !queue_.empty() && mqtt_.connected() && !mqtt_.want_write(); }

    // Marks the devices and the bridge offline, and leaves the broker; the
    // summary on stdout.
    void finish()
    {
        finishing_ = true;
        said("say goodbye", Zorv_goodbye(&send_info_, me_.info(), &sys_errno_));
        // What is left retained must not say online: every device and the
        // bridge go offline, and the broker acknowledges it, before the
        // session ends. Without a session, the next start reads the objects
        // back and times them out.
        if (mqtt_.ready()) {
            drain();
            // Those whose object waited for room go too.
            for (auto &[addr, d] : devices_.all_mutable())
                if (d.online || deferred_.count(addr) > 0) {
                    d.online = false;
                    publish_device(d);
                }
            mqtt_.publish(s_.topics.counters, counters(), 0, true);
            mqtt_.publish(s_.topics.status, "offline", 1, true);
            if (!mqtt_.settle(kStopWait))
                say("stopping: " + std::to_string(mqtt_.unacknowledged()) +
                    " publishes not acknowledged by the broker within " +
                    std::to_string(static_cast<int>(kStopWait)) + " s");
        } else if (!s_.quiet) {
            say("stopping without a broker: the device objects are timed out at the next "
                "start");
        }
        mqtt_.close();
        std::printf("{\"summary\":%s}\n", counters().c_str());
    }

    // The counters in the Prometheus text format, for --metrics.
    std::string metrics() const
    {
        MetricsText t;
        std::vector<std::pair<std::string, std::string>> site = {{"site", s_.site}};
        auto counter = [&](const char *name, const char *help, std::size_t v) {
            t.family(name, "counter", help);
            t.sample(name, site, static_cast<double>(v));
        };
        auto gauge = [&](const char *name, const char *help, std::size_t v) {
            t.family(name, "gauge", help);
            t.sample(name, site, static_cast<double>(v));
        };
        counter("zorv_bridge_bus_datagrams_total", "Datagrams read from the bus.",
                c_.bus_datagrams);
        t.family("zorv_bridge_bus_refused_total", "counter",
                 "Datagrams of the bus not taken, by reason.");
        for (const auto &[why, n] : refused_by_reason_)
            t.sample("zorv_bridge_bus_refused_total", {{"site", s_.site}, {"reason", why}},
                     static_cast<double>(n));
        counter("zorv_bridge_published_total", "Messages of the bus published to the broker.",
                c_.published);
        gauge("zorv_bridge_queued_messages", "Messages waiting for the broker.", queue_.size());
        gauge("zorv_bridge_queued_bytes", "Bytes of the messages waiting for the broker.",
              queued_bytes_);
        counter("zorv_bridge_queue_dropped_total",
                "Messages dropped from the full queue, the oldest first.", c_.queue_dropped);
        counter("zorv_bridge_connect_attempts_total", "Connection attempts to the brokers.",
                mqtt_.attempts());
        t.family("zorv_bridge_connects_total", "counter", "Sessions made, by broker.");
        for (std::size_t i = 0; i < mqtt_.brokers().size(); ++i)
            t.sample("zorv_bridge_connects_total",
                     {{"site", s_.site}, {"broker", mqtt_.brokers()[i].name()}},
                     static_cast<double>(mqtt_.connects_by_broker()[i]));
        gauge("zorv_bridge_connected", "1 while a session is up and ready.", mqtt_.ready() ? 1 : 0);
        std::size_t online = 0;
        for (const auto &[addr, d] : devices_.all())
            online += d.online ? 1 : 0;
        t.family("zorv_bridge_devices", "gauge", "Devices in the table, online or offline.");
        t.sample("zorv_bridge_devices", {{"site", s_.site}, {"state", "online"}},
                 static_cast<double>(online));
        t.sample("zorv_bridge_devices", {{"site", s_.site}, {"state", "offline"}},
                 static_cast<double>(devices_.size() - online));
        counter("zorv_bridge_devices_forgotten_total", "Devices removed after --forget.",
                c_.devices_forgotten);
        counter("zorv_bridge_devices_dropped_total", "Devices left out of a full table.",
                c_.devices_dropped);
        counter("zorv_bridge_sent_total", "Messages sent on the bus from the broker.", c_.sent);
        counter("zorv_bridge_federated_in_total", "Messages of other sites sent on the bus.",
                c_.federated_in);
        return t.text();
    }

private:
    std::string counters() const
    {
        return c_.json(devices_.size(), queue_.size(), queued_bytes_, mqtt_);
    }

    // The sender of a message as text. A device sends from one socket, so
    // the text of the last sender is kept and reused.
    const Peer &sender_of(const Datagram &m)
    {
        if (m.sender_length() != last_sender_len_ ||
            std::memcmp(&m.sender(), &last_sender_, m.sender_length()) != 0) {
            last_sender_len_ = m.sender_length();
            std::memcpy(&last_sender_, &m.sender(), m.sender_length());
            last_peer_ = peer_of(m.sender(), m.sender_length());
            last_own_ = last_peer_.port == own_port_ && local_.count(last_peer_.address) > 0;
        }
        return last_peer_;
    }

    void local_message(Datagram &m)
    {
        const Peer &sender = sender_of(m);
        if (last_own_) {
            ++c_.own_skipped;
            return;
        }
        // Cipher and age as a device of this bus would check them, for
        // every target: the bridge carries everything.
        if (NotTaken why = not_taken(me_.info(), m.cipher_flag(), m.timestamp());
            why != NotTaken::kTaken) {
            refused_on_bus(m, not_taken_text(why));
            return;
        }
        if (!guard_.check(me_.info(), m.record())) {
            refused_on_bus(m, m.refusal_text());
            return;
        }
        auto topic = s_.topics.message(m.source(), m.msgType(), m.action());
        if (!topic)
            ++c_.unsafe_topic;
        else
            enqueue(std::move(*topic), signed_payload(message_payload(m.view(), sender, s_.site)));
        track(m, sender);
        // The standard answers, the is-alive one at most once per interval
        // however many queries come (sent from tick when owed).
        Zorv_answer_view(&send_info_, me_.info(), &answers_, m.record(), nullptr, nullptr);
    }

    // With --verbose, names a send of the bridge's own that failed, with
    // the words of the library's code.
    void said(const char *what, int code) const
    {
        if (code != Zorv_OK && s_.verbose)
            say(std::string("could not ") + what + ": " + explain(zorv::Error(code, sys_errno_)));
    }

    // Counts a datagram that the bus carried and the bridge did not take;
    // with --verbose, says why.
    void refused_on_bus(const Datagram &m, const char *why)
    {
        ++c_.bus_refused;
        ++refused_by_reason_[why];
        if (s_.verbose)
            say("refused a datagram from " + peer_of(m.sender(), m.sender_length()).address + ": " +
                why);
    }

    // Queues a publish; the oldest go when the queue holds too many
    // messages, or when it and what libmosquitto holds of the session's
    // publishes (a stalled broker acknowledges nothing) hold too many bytes.
    void enqueue(std::string topic, std::string payload)
    {
        Pending p{std::move(topic), std::move(payload)};
        queued_bytes_ += p.bytes();
        queue_.push_back(std::move(p));
        while (queue_.size() > s_.queue ||
               (queued_bytes_ + mqtt_.held_bytes() > s_.queue_bytes && queue_.size() > 1)) {
            queued_bytes_ -= queue_.front().bytes();
            queue_.pop_front();
            ++c_.queue_dropped;
        }
    }

    // The device state that a message tells of.
    void track(const Datagram &m, const Peer &sender)
    {
        using Change = DeviceTable::Change;
        std::string_view type = m.msgType(), action = m.action();
        // A source that has only asked is a tool run or a controller, not
        // a device: it gets no retained object until it says something of
        // itself (a notification or a reply).
        if (type == "request" && devices_.all().count(std::string(m.source())) == 0)
            return;
        bool alive = type == "notify" && action == "alive";
        auto h = devices_.heard(std::string(m.source()), std::string(m.devType()), sender,
                                wall_now(), alive, alive ? body_integer(m, "timeout") : 0,
                                static_cast<double>(m.alive_timeout()));
        if (!h.evicted.empty()) {
            ++c_.devices_evicted;
            unpublish_device(h.evicted);
        }
        DeviceState &d = *h.device;
        d.cipher = m.cipher_flag();
        bool changed = h.change != Change::kNone;
        if (type == "reply" && action == "getDescription") {
            devices_.described(d.address, m.body());
            changed = true;
        }
        // Asked when it appears and when it returns; its alive
        // notifications make up for a request or reply that was lost, once
        // the last request had its time.
        double now = monotonic_now();
        if (h.change == Change::kAppeared || h.change == Change::kReturned ||
            (h.change == Change::kAlive && !d.description && d.asked < kDescribeTries &&
             now - d.asked_at >= kDescribeRetry))
            describe(d, now);
        // A goodbye (a timeout of 0) takes the device offline now, not at
        // the next tick, and its object says so once.
        if (alive && d.alive_timeout <= 0)
            for (DeviceState *gone : devices_.expire(wall_now()))
                if (gone != &d)
                    publish_device(*gone);
        if (changed)
            publish_device(d);
    }

    // Asks every device to announce itself in each cipher that the bridge
    // both speaks and takes, as discover does: on a mixed bus an unsigned
    // device ignores a signed query, and a signed-only one an unsigned.
    void query_everyone()
    {
        uint32_t both = me_.info()->supportedCiphers & me_.info()->enabledCiphers;
        for (uint32_t cipher : {Zorv_CIPHER_NONE, Zorv_CIPHER_HMAC_SHA256})
            if ((both & cipher) != 0 || cipher == me_.info()->sendCipher)
                Zorv_send(&send_info_, as(cipher).info(), "request", "isAlive", nullptr, nullptr,
                          nullptr);
    }

    // The bridge's own device that sends in cipher, when it speaks it, else
    // the one of its own cipher.
    const zorv::Device &as(uint32_t cipher) const
    {
        return other_ && other_->info()->sendCipher == cipher ? *other_ : me_;
    }

    // Asks a device for its description in the cipher it speaks, as far as
    // the bridge speaks it: an unsigned device on a mixed bus is asked
    // unsigned.
    void describe(DeviceState &d, double now)
    {
        ++d.asked;
        d.asked_at = now;
        const Zorv_devinfo_t *me = me_.info();
        bool speaks =
            (me->supportedCiphers & d.cipher) != 0 && (me->enabledCiphers & d.cipher) != 0;
        const char *targets[] = {d.address.c_str(), nullptr};
        Zorv_send(&send_info_, as(speaks ? d.cipher : me->sendCipher).info(), "request",
                  "getDescription", nullptr, targets, nullptr);
    }

    // Whether libmosquitto holds so much of the session's publishes that
    // device objects wait: half of --queue-bytes, the other half being the
    // messages' at least.
    bool session_full() const { return mqtt_.held_bytes() > s_.queue_bytes / 2; }

    // A device's object is state, of which only the last counts: while the
    // session is full it waits, one entry per device whatever the number
    // of changes, and goes once the broker took what came before.
    void publish_device(DeviceState &d)
    {
        if (mqtt_.connected() && session_full() && !finishing_) {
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
        if (!ha_)
            return;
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

    void publish_deferred()
    {
        while (!deferred_.empty() && mqtt_.connected() && !session_full()) {
            std::string addr = *deferred_.begin();
            deferred_.erase(deferred_.begin());
            auto it = devices_.all_mutable().find(addr);
            if (it != devices_.all_mutable().end())
                publish_device(it->second);
        }
    }

    // Removes a device's retained topics from the broker.
    void unpublish_device(const std::string &addr)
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

    void publish_homeassistant()
    {
        HaConfig b = ha_->bridge();
        mqtt_.publish(b.first, b.second, 1, true);
        for (auto &[addr, d] : devices_.all_mutable()) {
            d.ha_sent = 0;
            publish_device(d);
        }
    }

    // The session is up: its subscriptions first; the retained state goes
    // once the broker answered them (ready), so that a session closed at
    // once never says "online".
    void connected()
    {
        // Taken either way, so that a send without --allow-send is answered.
        mqtt_.subscribe(s_.topics.send);
        if (s_.federate)
            mqtt_.subscribe(*federation_filter(s_.topics.prefix));
        if (ha_)
            mqtt_.subscribe(ha_->birth_topic());
        // What an earlier run left retained: the devices it knew are taken
        // back and time out as if it had never stopped. QoS 0: the objects
        // come once over this one connection, and NATS makes a JetStream
        // consumer for every QoS 1 subscription, which costs its cluster
        // most when a node is in trouble.
        mqtt_.subscribe(s_.topics.devices_filter(), 0);
        read_back_until_ = 0;
    }

    void ready()
    {
        if (!s_.quiet)
            say("connected to the broker " + mqtt_.broker().name() + " (" + mqtt_.protocol() + ")");
        mqtt_.publish(s_.topics.status, "online", 1, true);
        // An old session's will may overwrite the status after a failover:
        // hearing it says so (and the heartbeat asks again). Subscribed
        // after the "online", so the broker's answer is that one.
        mqtt_.subscribe(s_.topics.status, 1);
        if (ha_) {
            HaConfig b = ha_->bridge();
            mqtt_.publish(b.first, b.second, 1, true);
        }
        for (auto &[addr, d] : devices_.all_mutable()) {
            d.ha_sent = 0;
            publish_device(d);
        }
        counters_sent_.clear();
        next_counters_ = 0;
        read_back_until_ = monotonic_now() + kReadBackWindow;
    }

    // A device object that the broker held: taken back into the table.
    void read_back(std::string_view topic, std::string_view payload)
    {
        if (payload.empty())
            return;
        auto d = device_from_object(payload);
        if (!d || s_.topics.device(d->address) != std::string(topic))
            return;
        std::string address = d->address;
        if (devices_.restore(std::move(*d)) == DeviceTable::Restored::kMerged)
            publish_device(devices_.all_mutable().at(address));
        ++c_.devices_read_back;
    }

    void from_broker(std::string_view topic, std::string_view payload, bool retained)
    {
        // Only the broker's store: the own objects published since come
        // back without the flag until the subscription ends.
        if (retained && s_.topics.is_device(topic)) {
            read_back(topic, payload);
            return;
        }
        if (topic == s_.topics.status) {
            if (payload != "online" && !finishing_ && mqtt_.connected()) {
                ++c_.status_corrected;
                mqtt_.publish(s_.topics.status, "online", 1, true);
            }
            return;
        }
        if (topic == s_.topics.send) {
            from_send(payload);
            return;
        }
        if (ha_ && topic == ha_->birth_topic()) {
            if (payload == "online") {
                std::uniform_real_distribution<double> delay(kBirthDelayMin, kBirthDelayMax);
                ha_due_ = monotonic_now() + delay(random_);
            }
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

    void from_send(std::string_view payload)
    {
        std::string why;
        if (!s_.allow_send) {
            ++c_.send_refused;
            refuse(s_.topics.send, "sending is off: this bridge runs without --allow-send");
            return;
        }
        auto out = parse_send(payload, &why);
        if (!out) {
            ++c_.send_refused;
            refuse(s_.topics.send, why);
            return;
        }
        if (!send(me_.info(), *out, &why)) {
            ++c_.send_refused;
            refuse(s_.topics.send, why);
            return;
        }
        ++c_.sent;
    }

    // A message payload as published: signed under the federation key
    // when the bridge holds one, so that the other sites can tell it from
    // what any client of the broker may publish.
    std::string signed_payload(std::string payload)
    {
        if (!s_.federation_key)
            return payload;
        return sign_federated(payload, *s_.federation_key,
                              static_cast<int64_t>(std::floor(wall_now())), federation_seq_++);
    }

    // How far a signed payload's "federatedAt" may be from this bridge's
    // clock: --max-age, or a minute without one.
    int64_t federation_window() const { return s_.max_age > 0 ? s_.max_age : kFederationWindow; }

    // Whether a signed federated payload is new: recent, and not taken
    // before; *why and the counters otherwise.
    bool fresh_federated(const VerifiedPayload &v, int64_t at, std::string *why)
    {
        auto now = static_cast<int64_t>(std::floor(wall_now()));
        int64_t window = federation_window();
        if (at == 0 || at < now - window || at > now + window) {
            *why = "federatedAt is " + std::to_string(at) + ", more than " +
                   std::to_string(window) + " s from this bridge's clock";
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
                   " s than are remembered against replays (" +
                   std::to_string(kFederationRemembered) + ")";
            return false;
        }
        return false;
    }

    // site: the topic's site level, as encoded.
    void from_site(const std::string &site, std::string_view topic, std::string_view payload)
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
        if (f && site_level(f->site) != site)
            why = "the payload's site " + json_quote(f->site) + " is not the topic's";
        else if (f && s_.max_age > 0 &&
                 (f->timestamp == 0 || std::abs(wall_now() - static_cast<double>(f->timestamp)) >
                                           static_cast<double>(s_.max_age)))
            why = "older than --max-age";
        else if (f && verified && !fresh_federated(*verified, f->federated_at, &why)) {
            ++c_.federated_refused;
            refuse_flood(std::string(topic), why, &told_replayed_);
            return;
        }
        if (f && why.empty()) {
            Zorv_devinfo_t origin{};
            f->source.copy(origin.addr, Zorv_ADDR_LEN);
            origin.devType = f->devType.c_str();
            origin.sendCipher = send_cipher_;
            if (send(&origin, f->message, &why)) {
                ++c_.federated_in;
                return;
            }
        }
        ++c_.federated_refused;
        refuse(std::string(topic), why);
    }

    // Puts a message on the bus as device; false with *why when it failed.
    bool send(const Zorv_devinfo_t *device, Outgoing &out, std::string *why)
    {
        std::vector<const char *> targets;
        for (const std::string &t : out.targets)
            targets.push_back(t.c_str());
        targets.push_back(nullptr);
        int sys_errno = 0;
        int code = Zorv_send(&send_info_, device, out.msgType.c_str(), out.action.c_str(),
                             out.body.release(), targets.data(), &sys_errno);
        if (code == Zorv_OK)
            return true;
        *why = "not sent on the bus: " + explain(zorv::Error(code, sys_errno));
        return false;
    }

    // A refusal that a client of the broker can repeat at will: told once,
    // then counted alone, so that it floods neither the log nor the error
    // topic.
    void refuse_flood(const std::string &topic, const std::string &why, bool *told)
    {
        if (*told)
            return;
        *told = true;
        refuse(topic, why + " (further ones are counted alone)");
    }

    void refuse(const std::string &topic, const std::string &why)
    {
        say("refused a payload on " + printable(topic) + ": " + printable(why));
        zorv::Json o = zorv::Json::object();
        json_object_object_add(o.get(), "topic", zorv::Json::string(topic).release());
        json_object_object_add(o.get(), "reason", zorv::Json::string(why).release());
        mqtt_.publish(s_.topics.error, utf8_json(o.dump(kJsonFlags)), 0, false);
    }

    Settings s_;
    const zorv::Bus &bus_;
    Zorv_businfo_t send_info_{};
    int own_port_ = 0;
    std::set<std::string> local_;
    zorv::Device me_;
    std::optional<zorv::Device> other_; // me_ in the other cipher, when it speaks it
    int sys_errno_ = 0;                 // of the bridge's last own send that failed
    uint32_t send_cipher_;
    Mqtt &mqtt_;
    DeviceTable devices_;
    zorv::Guard guard_{guard_senders(s_.max_devices)};
    Zorv_answers_t answers_{}; // the alive answer owed, as Zorv_answers_init leaves it
    std::deque<Pending> queue_;
    FederationReplay replay_{kFederationRemembered};
    // Numbers the signed payloads, from a random start: a restart of the
    // bridge within the window never gives a number again.
    uint64_t federation_seq_ = std::random_device{}() * (uint64_t{1} << 32);
    bool told_unverified_ = false;
    bool told_replayed_ = false;
    std::set<std::string> deferred_; // devices whose object waits for room
    zorv::ViewBatch batch_;
    sockaddr_storage last_sender_{};
    socklen_t last_sender_len_ = 0;
    Peer last_peer_;
    bool last_own_ = false;
    std::size_t queued_bytes_ = 0;
    Counters c_;
    std::optional<HomeAssistant> ha_;
    std::mt19937 random_;
    double ha_due_ = 0;
    bool finishing_ = false;
    double start_ = 0;
    std::size_t queries_ = 0;
    double next_alive_ = 0;
    double next_counters_ = 0;
    double next_forget_ = 0;
    double read_back_until_ = 0; // monotonic; 0 while none is due
    std::string counters_sent_;
    std::map<std::string, std::size_t> refused_by_reason_;
    std::size_t drops_told_ = 0;
    double next_drop_note_ = 0;
};

struct Args {
    BusOptions bus;
    std::vector<std::string> brokers;
    std::string site;
    std::string prefix;
    std::string user;
    std::string password_file;
    std::string cafile;
    std::string cert;
    std::string cert_key;
    std::string client_id;
    int keepalive = 15;
    int will_delay = 10;
    bool allow_send = false;
    bool federate = false;
    std::string federation_key_file;
    bool federate_unsigned = false;
    std::string as;
    std::size_t queue = 10000;
    std::size_t queue_bytes = std::size_t{64} << 20;
    std::size_t max_devices = 10000;
    double forget = 86400;
    std::string homeassistant;
    std::string config_file;
    std::string metrics;
};

// The bridge's own address when --as gives none: one of its site, the same
// at every start, so that what knows the bridge by its address (Home
// Assistant's device and every device's via_device) keeps knowing it.
// A name-based UUID (version 5's layout) from SHA-256 of the site.
std::string site_address(const std::string &site)
{
    std::string name = "zorv bridge " + site;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, name.size(), reinterpret_cast<const uint8_t *>(name.data()));
    sha256_digest(&ctx, sizeof digest, digest);
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
    char text[40];
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        std::snprintf(text + at, 3, "%02x", digest[i]);
        at += 2;
    }
    return std::string(text, at);
}

std::string default_site()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "zorv";
    std::string site(name);
    return site.substr(0, site.find('.'));
}

// The same site gets the same client id at every start, so that a broker
// ends the session of the bridge's previous life at once rather than at its
// keep-alive: "zorv-bridge-" and the site, any byte but letters, digits,
// '-' and '_' written as '_'.
std::string default_client_id(const std::string &site)
{
    std::string id = "zorv-bridge-";
    for (char ch : site)
        id += std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' ? ch : '_';
    return id;
}

BrokerOptions broker_options(const Args &a, const CLI::App &cmd, const Settings &s)
{
    BrokerOptions b;
    for (const std::string &text :
         a.brokers.empty() ? std::vector<std::string>{"localhost"} : a.brokers)
        parse_brokers(text, !a.cafile.empty(), &b.brokers);
    b.user = a.user;
    if (!a.password_file.empty()) {
        if (a.user.empty())
            usage_error("--password-file needs --user");
        std::string why;
        auto text = read_file(a.password_file, kPasswordFileLimit, &why);
        if (!text)
            usage_error("--password-file " + a.password_file + ": " + why);
        if (!text->empty() && text->back() == '\n')
            text->pop_back();
        b.password = *text;
    }
    if (cmd.count("--cert") != cmd.count("--cert-key"))
        usage_error("--cert and --cert-key go together");
    if (!a.cert.empty() && a.cafile.empty())
        usage_error("--cert needs --cafile");
    b.cafile = a.cafile;
    b.cert = a.cert;
    b.cert_key = a.cert_key;
    b.client_id = a.client_id.empty() ? default_client_id(s.site) : a.client_id;
    b.will_topic = s.topics.status;
    b.will_payload = "offline";
    b.will_delay = a.will_delay;
    b.keepalive = a.keepalive;
    b.heartbeat_topic = s.topics.heartbeat;
    b.heartbeat_period = std::min(kHeartbeatPeriod, a.keepalive / 3.0);
    b.heartbeat_payload = [site = s.site, addr = s.address, period = b.heartbeat_period] {
        double now = wall_now();
        zorv::Json o = zorv::Json::object();
        json_object_object_add(o.get(), "site", zorv::Json::string(site).release());
        json_object_object_add(o.get(), "address", zorv::Json::string(addr).release());
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", now);
        json_object_object_add(o.get(), "time", json_object_new_double_s(now, text));
        json_object_object_add(o.get(), "timeUtc", zorv::Json::string(iso_time(now)).release());
        json_object_object_add(o.get(), "interval", json_object_new_double(period));
        return o.dump(kJsonFlags);
    };
    return b;
}

zorv::Device bridge_device(const std::string &addr, const Security &sec, uint32_t send_cipher)
{
    zorv::DeviceConfig c;
    c.addr = addr;
    c.devType = "zorv.bridge";
    c.vendorId = "zorv";
    c.productId = "bridge";
    c.version = Zorv_version();
    c.supportedCiphers = Zorv_CIPHER_NONE | (sec.key ? Zorv_CIPHER_HMAC_SHA256 : 0u);
    c.enabledCiphers = sec.accept;
    c.sendCipher = send_cipher;
    c.timestampAge = sec.max_age;
    return std::move(*zorv::Device::create(std::move(c)));
}

void run(const Args &a, const CLI::App &cmd)
{
    Settings s;
    s.site = a.site.empty() ? default_site() : a.site;
    if (std::string why = site_problem(s.site); !why.empty())
        usage_error((a.site.empty() ? "the host name as site: " : "--site: ") + why);
    std::string prefix = a.prefix.empty() ? "zorv/" + site_level(s.site) : a.prefix;
    if (std::string why = prefix_problem(prefix); !why.empty())
        usage_error("--prefix: " + why);
    if (a.federate && !federation_filter(prefix))
        usage_error("--federate needs a prefix of two levels or more (PARENT/SITE)");
    if (std::string why = prefix_warning(prefix); !why.empty())
        warn(why);
    s.topics = Topics(prefix);
    s.allow_send = a.allow_send;
    s.federate = a.federate;
    if (a.federate_unsigned && !a.federate)
        usage_error("--federate-unsigned goes with --federate");
    if (a.federate_unsigned && !a.federation_key_file.empty())
        usage_error("--federate-unsigned and --federation-key-file exclude each other");
    if (a.federate && !a.federate_unsigned && a.federation_key_file.empty())
        usage_error("--federate needs --federation-key-file, the key that the federated sites "
                    "share (or --federate-unsigned, which lets any client of the broker send on "
                    "this bus)");
    if (!a.federation_key_file.empty())
        s.federation_key = read_key_file(a.federation_key_file, !chatty(a.bus));
    if (a.federate_unsigned)
        say("WARNING: federating unsigned (--federate-unsigned): any client that may publish to " +
            *federation_filter(prefix) +
            " puts messages of any source on this bus, signed there with the bus key if the "
            "bridge holds one");
    s.queue = a.queue;
    s.queue_bytes = a.queue_bytes;
    s.max_devices = a.max_devices;
    s.forget = a.forget;
    if (cmd.count("--homeassistant") > 0) {
        s.homeassistant = a.homeassistant.empty() ? "homeassistant" : a.homeassistant;
        if (std::string why = prefix_problem(*s.homeassistant); !why.empty())
            usage_error("--homeassistant: " + why);
    }
    s.verbose = a.bus.verbose;
    s.quiet = !chatty(a.bus);
    s.address = a.as.empty() ? site_address(s.site) : a.as;
    Security sec = resolve_security(a.bus);
    s.max_age = sec.max_age;
    // With a key, what the bridge puts on the bus is signed unless told.
    uint32_t send_cipher = sec.send_cipher;
    BrokerOptions broker = broker_options(a, cmd, s);

    tell_bus(a.bus, sec);
    StopSignals stop;
    zorv::Bus bus = join_bus(a.bus, sec.key);
    int flags = fcntl(bus.fd(), F_GETFL);
    fcntl(bus.fd(), F_SETFL, flags | O_NONBLOCK);
    // A burst on the bus waits while the broker takes what came before it.
    deepen_receive_queue(bus.fd());
    BusOptions out_options = a.bus;
    out_options.port = "0";
    zorv::Bus sender = join_bus(out_options, sec.key);
    Mqtt mqtt(std::move(broker));
    std::string addr = s.address;
    Bridge bridge(std::move(s), bus, sender, bridge_device(addr, sec, send_cipher), send_cipher,
                  mqtt);

    std::optional<MetricsServer> metrics;
    if (!a.metrics.empty())
        metrics.emplace(parse_metrics_address(a.metrics), [&bridge] { return bridge.metrics(); });

    bool mqtt_ready = false;
    // The signal descriptor is read only when poll says a signal came: not
    // a system call per turn of the loop.
    bool stopping = false;
    std::vector<pollfd> fds;
    while (!stopping) {
        double now = monotonic_now();
        mqtt.service(now, mqtt_ready);
        bridge.tick(now, wall_now());
        bridge.drain();
        // A descriptor of -1 is passed over by poll.
        fds = {{bus.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {mqtt.fd(), POLLIN, 0}};
        if (mqtt.want_write())
            fds[2].events |= POLLOUT;
        if (metrics)
            metrics->add_fds(fds);
        double wait = 0.25;
        if (!mqtt.connected())
            wait = std::min(wait, mqtt.next_attempt_in(now));
        if (bridge.can_drain())
            wait = 0;
        int n = poll(fds.data(), fds.size(), static_cast<int>(wait * 1000));
        if (n < 0 && errno != EINTR)
            runtime_error(std::string("poll: ") + std::strerror(errno));
        mqtt_ready = n > 0 && fds[2].fd >= 0 && fds[2].revents != 0;
        if (n > 0 && fds[1].revents != 0)
            stopping = stop.stopped();
        if (n > 0 && (fds[0].revents & POLLIN) != 0)
            bridge.read_bus();
        if (metrics)
            metrics->service(fds, 3, monotonic_now());
    }
    bridge.finish();
}

} // namespace

void register_bridge(CLI::App &app, int &status)
{
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("bridge", "Carry the bus to and from an MQTT broker");
    cmd->add_option("--broker", args->brokers,
                    "Broker as HOST[:PORT], mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; repeat it "
                    "or give a comma-separated list for failover (default: localhost)")
        ->allow_extra_args(false);
    cmd->add_option("--site", args->site, "Name of this site (default: the host name)");
    cmd->add_option("--prefix", args->prefix, "Topic prefix (default: zorv/SITE)");
    cmd->add_option("--user", args->user, "User name on the broker");
    cmd->add_option("--password-file", args->password_file, "File holding the password for --user");
    cmd->add_option("--cafile", args->cafile, "CA certificates of the broker: TLS on");
    cmd->add_option("--cert", args->cert, "Client certificate for TLS (with --cert-key)");
    cmd->add_option("--cert-key", args->cert_key, "Private key of the client certificate");
    cmd->add_option("--client-id", args->client_id, "MQTT client id (default: zorv-bridge-SITE)");
    cmd->add_option("--keepalive", args->keepalive,
                    "Seconds after which a broker that answers nothing is left")
        ->capture_default_str()
        ->check(CLI::Range(5, 3600));
    cmd->add_option("--will-delay", args->will_delay,
                    "Seconds an MQTT 5 broker holds the will back, so that a bridge back within "
                    "them never reads offline (0: at once)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600));
    cmd->add_flag("--allow-send", args->allow_send,
                  "Send on the bus what is published to PREFIX/send");
    cmd->add_flag("--federate", args->federate,
                  "Send on the bus what the bridges of the other sites publish, signed under "
                  "--federation-key-file");
    cmd->add_option("--federation-key-file", args->federation_key_file,
                    "Key that the federated sites share (64 hex digits): signs what this bridge "
                    "publishes, and --federate takes only what verifies under it");
    cmd->add_flag("--federate-unsigned", args->federate_unsigned,
                  "With --federate, take what is published unsigned: any client of the broker "
                  "then sends on this bus");
    cmd->add_option("--as", args->as,
                    "Own address (default: one made from the site, the same at every start)")
        ->check(validator(address_problem));
    cmd->add_option("--queue", args->queue, "Messages kept while the broker is away")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    cmd->add_option("--queue-bytes", args->queue_bytes,
                    "Bytes of messages kept while the broker is away")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{65536}, std::size_t{1} << 40));
    cmd->add_option("--max-devices", args->max_devices, "Devices tracked at most")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    cmd->add_option("--forget", args->forget,
                    "Seconds after which an offline device is removed from the broker")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 1.0e9));
    cmd->add_option("--homeassistant", args->homeassistant,
                    "Publish Home Assistant discovery under PREFIX (default: homeassistant)")
        ->expected(0, 1)
        ->type_name("[PREFIX]");
    cmd->add_option("--config", args->config_file,
                    "File of settings, one \"option = value\" a line (a site's "
                    "/etc/zorv/bridge-SITE.conf); the command line wins over it")
        ->type_name("FILE");
    cmd->add_option("--metrics", args->metrics,
                    "Serve the counters to Prometheus on HOST:PORT, or PORT on 127.0.0.1")
        ->type_name("[HOST:]PORT");
    add_bus_options(*cmd, args->bus, kAllBusOptions);
    cmd->callback([args, cmd, &status] {
        std::vector<SettingSource> sources = apply_settings(*cmd, args->config_file);
        status = 0;
        if (args->bus.show_config) {
            print_settings(*cmd, sources);
            return;
        }
        run(*args, *cmd);
    });
}

} // namespace zorvtool
