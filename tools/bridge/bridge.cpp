// SPDX-License-Identifier: MIT
// bridge.cpp - the bridge subcommand. One loop reads the bus and drives the
// MQTT session: every message accepted on the bus goes to the broker, the
// devices heard are kept as retained objects, and with the options for it
// the broker's messages come back onto the bus.
#include "subcommands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "devices.hpp"
#include "mqtt.hpp"
#include "payloads.hpp"
#include "topics.hpp"
#include "keys.hpp"
#include "options.hpp"
#include "validate.hpp"

namespace zorvtool {

namespace {

// A password is a line; far more is not one.
constexpr std::size_t kPasswordFileLimit = 4096;

// Datagrams read in one go before the MQTT session gets its turn.
constexpr int kReadBurst = 256;
// getDescription requests per appearance of a device, its alive
// notifications making up for a lost request or reply.
constexpr int kDescribeTries = 3;
// How often the counters go to the broker, when they changed.
constexpr double kCountersPeriod = 2.0;
// A device heard without an alive notification counts as gone after this.
constexpr double kDefaultTimeout = 120.0;
// The devices already on the bus are asked to announce themselves when the
// bridge starts, twice in case a datagram is lost.
constexpr double kQueryTimes[] = {0.0, 1.0};

struct Settings {
    std::string site;
    Topics topics{""};
    bool allow_send = false;
    bool federate = false;
    std::size_t queue = 0;
    std::size_t max_devices = 0;
    int64_t max_age = 0;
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
    std::size_t devices_dropped = 0;
    std::size_t sent = 0;
    std::size_t send_refused = 0;
    std::size_t federated_in = 0;
    std::size_t federated_own = 0;
    std::size_t federated_refused = 0;

    std::string json(std::size_t devices, std::size_t queued, std::size_t connects) const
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
        put("queueDropped", queue_dropped);
        put("unsafeTopic", unsafe_topic);
        put("devices", devices);
        put("devicesDropped", devices_dropped);
        put("sent", sent);
        put("sendRefused", send_refused);
        put("federatedIn", federated_in);
        put("federatedOwn", federated_own);
        put("federatedRefused", federated_refused);
        put("connects", connects);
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

// One datagram read with Zorv_read_msg, released when it goes.
struct Read {
    Zorv_msg_t msg{};
    Read() = default;
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;
    ~Read() { Zorv_msg_release(&msg); }
};

// An integer member of a message's body, 0 when there is none.
int64_t body_integer(json_object *jmsg, const char *key)
{
    json_object *body = nullptr;
    json_object *v = nullptr;
    if (json_object_object_get_ex(jmsg, "body", &body) &&
        json_object_object_get_ex(body, key, &v) && json_object_is_type(v, json_type_int))
        return json_object_get_int64(v);
    return 0;
}

class Bridge {
public:
    Bridge(Settings settings, const zorv::Bus &bus, const zorv::Bus &sender, zorv::Device me,
           uint32_t send_cipher, Mqtt &mqtt)
        : s_(std::move(settings)), bus_(bus), me_(std::move(me)), send_cipher_(send_cipher),
          mqtt_(mqtt), devices_(s_.max_devices, kDefaultTimeout)
    {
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
        no_targets_ = zorv::Json::array();
        Zorv_replay_init(&guard_);
        mqtt_.on_connect = [this] { connected(); };
        mqtt_.on_disconnect = [](const std::string &why) {
            std::fprintf(stderr, "zorv bridge: broker connection lost: %s; connecting again\n",
                         why.c_str());
        };
        mqtt_.on_message = [this](std::string_view topic, std::string_view payload) {
            from_broker(topic, payload);
        };
    }

    // Reads what the bus holds, kReadBurst datagrams at most.
    void read_bus()
    {
        for (int i = 0; i < kReadBurst; ++i) {
            Read r;
            if (!Zorv_read_msg(bus_.info(), &r.msg)) {
                if (r.msg.refusal == Zorv_REFUSED_RECEIVE)
                    return; // nothing more to read
                ++c_.bus_datagrams;
                refused_on_bus(r.msg, Zorv_refusal_text(r.msg.refusal));
                continue;
            }
            ++c_.bus_datagrams;
            local_message(r.msg);
        }
    }

    // Time-driven work: devices that went quiet, the bridge's own alive
    // notification, the counters.
    void tick(double mono, double wall)
    {
        if (start_ == 0)
            start_ = mono;
        while (queries_ < std::size(kQueryTimes) && mono >= start_ + kQueryTimes[queries_]) {
            const char *everyone[] = {nullptr};
            Zorv_write_busv(&send_info_, me_.info(), "request", "isAlive", nullptr, everyone);
            ++queries_;
        }
        for (DeviceState *d : devices_.expire(wall))
            publish_device(*d);
        if (mono >= next_alive_) {
            Zorv_notify_alive(&send_info_, me_.info());
            next_alive_ = mono + me_.config().alivemax;
        }
        if (mono >= next_counters_) {
            std::string now = counters();
            if (now != counters_sent_ && mqtt_.publish(s_.topics.counters, now, 0, true))
                counters_sent_ = now;
            next_counters_ = mono + kCountersPeriod;
        }
    }

    // Hands the waiting messages to the session while it takes them.
    void drain()
    {
        while (!queue_.empty() && mqtt_.connected() && !mqtt_.want_write()) {
            if (!mqtt_.publish(queue_.front().first, queue_.front().second, 0, false))
                return;
            queue_.pop_front();
            ++c_.published;
        }
    }
    bool can_drain() const { return !queue_.empty() && mqtt_.connected() && !mqtt_.want_write(); }

    // Says "offline" and leaves the broker; the summary on stdout.
    void finish()
    {
        Zorv_notify_goodbye(&send_info_, me_.info());
        mqtt_.publish(s_.topics.counters, counters(), 0, true);
        mqtt_.publish(s_.topics.status, "offline", 1, true);
        mqtt_.close();
        std::printf("{\"summary\":%s}\n", counters().c_str());
    }

private:
    std::string counters() const
    {
        return c_.json(devices_.size(), queue_.size(), mqtt_.connects());
    }

    bool own(const Zorv_msg_t &m) const
    {
        Peer p = peer_of(m.sender, m.senderlen);
        return p.port == own_port_ && local_.count(p.address) > 0;
    }

    void local_message(Zorv_msg_t &m)
    {
        if (own(m)) {
            ++c_.own_skipped;
            return;
        }
        // Cipher and age as a device of this bus would check them, for
        // every target: the bridge carries everything.
        if (!Zorv_accept_msg(me_.info(), no_targets_.get(), m.cipher_flag, m.timestamp)) {
            refused_on_bus(m, (me_.info()->enabledCiphers & m.cipher_flag) == 0
                                  ? "cipher not accepted"
                                  : "too old");
            return;
        }
        if (!Zorv_replay_check(&guard_, me_.info(), &m)) {
            refused_on_bus(m, Zorv_refusal_text(m.refusal));
            return;
        }
        Peer sender = peer_of(m.sender, m.senderlen);
        auto topic = s_.topics.message(m.source, m.msgType, m.action);
        if (!topic)
            ++c_.unsafe_topic;
        else
            enqueue(std::move(*topic), message_payload(m.jmsg, sender, s_.site));
        track(m, sender);
        Zorv_reply_standard(&send_info_, me_.info(), &m);
    }

    // Counts a datagram that the bus carried and the bridge did not take;
    // with --verbose, says why.
    void refused_on_bus(const Zorv_msg_t &m, const char *why)
    {
        ++c_.bus_refused;
        if (s_.verbose)
            std::fprintf(stderr, "zorv bridge: refused a datagram from %s: %s\n",
                         peer_of(m.sender, m.senderlen).address.c_str(), why);
    }

    void enqueue(std::string topic, std::string payload)
    {
        if (queue_.size() >= s_.queue) {
            queue_.pop_front();
            ++c_.queue_dropped;
        }
        queue_.emplace_back(std::move(topic), std::move(payload));
        drain();
    }

    // The device state that a message tells of.
    void track(const Zorv_msg_t &m, const Peer &sender)
    {
        using Change = DeviceTable::Change;
        std::string_view type = m.msgType, action = m.action;
        bool alive = type == "notify" && action == "alive";
        auto h = devices_.heard(m.source, m.devType, sender, wall_now(), alive,
                                alive ? body_integer(m.jmsg, "timeout") : 0,
                                static_cast<double>(Zorv_read_aliveTimeout(m.jmsg)));
        if (h.change == Change::kFull) {
            ++c_.devices_dropped;
            return;
        }
        bool changed = h.change != Change::kNone;
        if (type == "reply" && action == "getDescription") {
            json_object *body = nullptr;
            json_object_object_get_ex(m.jmsg, "body", &body);
            devices_.described(m.source, body);
            changed = true;
        }
        // Asked when it appears and when it returns; its alive
        // notifications make up for a request or reply that was lost.
        if (h.change == Change::kAppeared || h.change == Change::kReturned ||
            (h.change == Change::kAlive && !h.device->description &&
             h.device->asked < kDescribeTries))
            describe(*h.device);
        if (changed)
            publish_device(*h.device);
        // A goodbye (a timeout of 0) takes the device offline now, not at
        // the next tick.
        if (alive && h.device->alive_timeout <= 0)
            for (DeviceState *d : devices_.expire(wall_now()))
                publish_device(*d);
    }

    void describe(DeviceState &d)
    {
        ++d.asked;
        const char *targets[] = {d.address.c_str(), nullptr};
        Zorv_write_busv(&send_info_, me_.info(), "request", "getDescription", nullptr, targets);
    }

    void publish_device(const DeviceState &d)
    {
        if (auto topic = s_.topics.device(d.address))
            mqtt_.publish(*topic, device_object(d), 0, true);
    }

    void connected()
    {
        if (!s_.quiet)
            std::fprintf(stderr, "zorv bridge: connected to the broker\n");
        mqtt_.publish(s_.topics.status, "online", 1, true);
        if (s_.allow_send)
            mqtt_.subscribe(s_.topics.send);
        if (s_.federate)
            mqtt_.subscribe(*federation_filter(s_.topics.prefix));
        for (const auto &[addr, d] : devices_.all())
            publish_device(d);
        counters_sent_.clear();
        next_counters_ = 0;
    }

    void from_broker(std::string_view topic, std::string_view payload)
    {
        if (s_.allow_send && topic == s_.topics.send) {
            from_send(payload);
            return;
        }
        if (!s_.federate)
            return;
        auto site = federated_site(topic, s_.topics.prefix);
        if (!site)
            return;
        if (*site == s_.site) {
            ++c_.federated_own;
            return;
        }
        from_site(*site, topic, payload);
    }

    void from_send(std::string_view payload)
    {
        std::string why;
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

    void from_site(const std::string &site, std::string_view topic, std::string_view payload)
    {
        std::string why;
        auto f = parse_federated(payload, &why);
        if (f && f->site == s_.site) {
            ++c_.federated_own;
            return;
        }
        if (f && f->site != site)
            why = "the payload's site " + json_quote(f->site) + " is not the topic's";
        else if (f && s_.max_age > 0 &&
                 (f->timestamp == 0 || std::abs(wall_now() - static_cast<double>(f->timestamp)) >
                                           static_cast<double>(s_.max_age)))
            why = "older than --max-age";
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
        std::string log;
        if (logged(
                [&] {
                    return Zorv_write_busv(&send_info_, device, out.msgType.c_str(),
                                           out.action.c_str(), out.body.release(), targets.data());
                },
                &log))
            return true;
        *why = "not sent on the bus";
        if (!log.empty())
            *why += ": " + log;
        return false;
    }

    void refuse(const std::string &topic, const std::string &why)
    {
        std::fprintf(stderr, "zorv bridge: refused a payload on %s: %s\n", topic.c_str(),
                     why.c_str());
        zorv::Json o = zorv::Json::object();
        json_object_object_add(o.get(), "topic", zorv::Json::string(topic).release());
        json_object_object_add(o.get(), "reason", zorv::Json::string(why).release());
        mqtt_.publish(s_.topics.error, o.dump(kJsonFlags), 0, false);
    }

    Settings s_;
    const zorv::Bus &bus_;
    Zorv_businfo_t send_info_{};
    int own_port_ = 0;
    std::set<std::string> local_;
    zorv::Device me_;
    uint32_t send_cipher_;
    Mqtt &mqtt_;
    DeviceTable devices_;
    zorv::Json no_targets_;
    Zorv_replay_t guard_;
    std::deque<std::pair<std::string, std::string>> queue_;
    Counters c_;
    double start_ = 0;
    std::size_t queries_ = 0;
    double next_alive_ = 0;
    double next_counters_ = 0;
    std::string counters_sent_;
};

struct Args {
    BusOptions bus;
    std::string broker = "localhost";
    std::string site;
    std::string prefix;
    std::string user;
    std::string password_file;
    std::string cafile;
    std::string cert;
    std::string cert_key;
    bool allow_send = false;
    bool federate = false;
    std::string as;
    std::size_t queue = 10000;
    std::size_t max_devices = 10000;
};

std::string default_site()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "zorv";
    std::string site(name);
    return site.substr(0, site.find('.'));
}

BrokerOptions broker_options(const Args &a, const CLI::App &cmd, const Settings &s,
                             const std::string &addr)
{
    BrokerOptions b;
    parse_broker(a.broker, a.cafile.empty() ? 1883 : 8883, &b);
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
    b.client_id = "zorv-bridge-" + s.site + "-" + addr.substr(0, 8);
    b.will_topic = s.topics.status;
    b.will_payload = "offline";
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
    std::string prefix = a.prefix.empty() ? "zorv/" + s.site : a.prefix;
    if (std::string why = prefix_problem(prefix); !why.empty())
        usage_error("--prefix: " + why);
    if (a.federate && !federation_filter(prefix))
        usage_error("--federate needs a prefix of two levels or more (PARENT/SITE)");
    s.topics = Topics(prefix);
    s.allow_send = a.allow_send;
    s.federate = a.federate;
    s.queue = a.queue;
    s.max_devices = a.max_devices;
    s.verbose = a.bus.verbose;
    s.quiet = !chatty(a.bus);
    std::string addr = a.as.empty() ? random_address() : a.as;
    Security sec = resolve_security(a.bus);
    s.max_age = sec.max_age;
    // With a key, what the bridge puts on the bus is signed unless told.
    uint32_t send_cipher = sec.send_cipher;
    BrokerOptions broker = broker_options(a, cmd, s, addr);

    tell_bus(a.bus, "bridge", sec);
    StopSignals stop;
    zorv::Bus bus = join_bus(a.bus, sec.key);
    int flags = fcntl(bus.fd(), F_GETFL);
    fcntl(bus.fd(), F_SETFL, flags | O_NONBLOCK);
    // A burst on the bus waits while the broker takes what came before it.
    deepen_receive_queue(bus.fd());
    BusOptions out_options = a.bus;
    out_options.port = "0";
    zorv::Bus sender = join_bus(out_options, sec.key);
    Mqtt mqtt(broker);
    Bridge bridge(std::move(s), bus, sender, bridge_device(addr, sec, send_cipher), send_cipher,
                  mqtt);

    while (!stop.stopped()) {
        double now = monotonic_now();
        mqtt.service(now);
        bridge.tick(now, wall_now());
        bridge.drain();
        pollfd fds[3] = {{bus.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {mqtt.fd(), POLLIN, 0}};
        if (mqtt.want_write())
            fds[2].events |= POLLOUT;
        double wait = 0.25;
        if (!mqtt.connected())
            wait = std::min(wait, mqtt.next_attempt_in(now));
        if (bridge.can_drain())
            wait = 0;
        int n = poll(fds, fds[2].fd >= 0 ? 3 : 2, static_cast<int>(wait * 1000));
        if (n < 0 && errno != EINTR)
            runtime_error(std::string("poll: ") + std::strerror(errno));
        if (n > 0 && (fds[0].revents & POLLIN) != 0)
            bridge.read_bus();
    }
    bridge.finish();
}

} // namespace

void register_bridge(CLI::App &app, int &status)
{
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("bridge", "Carry the bus to and from an MQTT broker");
    cmd->add_option("--broker", args->broker, "Broker as HOST[:PORT] (port 1883, 8883 with TLS)")
        ->capture_default_str();
    cmd->add_option("--site", args->site, "Name of this site (default: the host name)");
    cmd->add_option("--prefix", args->prefix, "Topic prefix (default: zorv/SITE)");
    cmd->add_option("--user", args->user, "User name on the broker");
    cmd->add_option("--password-file", args->password_file, "File holding the password for --user");
    cmd->add_option("--cafile", args->cafile, "CA certificates of the broker: TLS on");
    cmd->add_option("--cert", args->cert, "Client certificate for TLS (with --cert-key)");
    cmd->add_option("--cert-key", args->cert_key, "Private key of the client certificate");
    cmd->add_flag("--allow-send", args->allow_send,
                  "Send on the bus what is published to PREFIX/send");
    cmd->add_flag("--federate", args->federate,
                  "Send on the bus what the bridges of the other sites publish");
    cmd->add_option("--as", args->as, "Own address (default: a random one)")
        ->check(validator(address_problem));
    cmd->add_option("--queue", args->queue, "Messages kept while the broker is away")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    cmd->add_option("--max-devices", args->max_devices, "Devices tracked at most")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    add_bus_options(*cmd, args->bus, kAllBusOptions);
    cmd->callback([args, cmd, &status] {
        run(*args, *cmd);
        status = 0;
    });
}

} // namespace zorvtool
