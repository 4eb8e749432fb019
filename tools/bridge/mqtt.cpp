// SPDX-License-Identifier: MIT
// mqtt.cpp - the libmosquitto sessions of the bridge, one per broker of its
// list, one of them connected at a time.
#include "mqtt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "common.hpp"

namespace zorvtool {

namespace {

// After every broker failed, the next round waits a delay that doubles from
// kFirstDelay up to kLastDelay, so that brokers that are down cost little
// and one that comes back is found soon.
constexpr double kFirstDelay = 0.25;
constexpr double kLastDelay = 8.0;
// A session that lasted this long was a good one: the brokers start a new
// round. One that a broker ends sooner (a refused will, a refused publish)
// counts as a failure, so that it never turns into a reconnection loop.
constexpr double kStableSession = 10.0;
// Packets written at most by one flush, so that the bus gets its turn.
constexpr int kFlushPackets = 4096;
// Bytes of framed messages held at most before the socket takes them.
constexpr std::size_t kOwnBuffer = std::size_t{1} << 20;
// The fixed header of a PUBLISH with QoS 0, neither dup nor
// retained, and the largest remaining length.
constexpr unsigned char kPublishQos0 = 0x30;
constexpr std::size_t kMaxRemaining = 268435455;
// The session's loop runs at least this often.
constexpr double kLoopPeriod = 0.1;
// QoS 1 publishes in flight at most (MQTT 5 brokers may say fewer).
constexpr int kInFlight = 1024;
// How long an MQTT 5 attempt waits for the broker's TCP port to take a
// connection, before libmosquitto's connection with properties (which
// blocks in connect()) is made to it.
constexpr int kProbeMillis = 2000;
// A failure that goes on is told again this often.
constexpr double kRetell = 60.0;
// The reason codes of a broker that does not speak MQTT 5: its 3.1.1
// refusal, and libmosquitto's reading of it.
constexpr int kRefusedVersion311 = 1;
constexpr int kRefusedVersion5 = 0x84;
// What libmosquitto holds for one publish besides its topic and payload
// (its message and packet records, the allocator's headers), and how many
// copies of them: a QoS 1 publish is kept as a message for its resend and
// as the packet that is written.
constexpr std::size_t kHeldOverhead = 256;
constexpr std::size_t kHeldCopiesQos0 = 1;
constexpr std::size_t kHeldCopiesQos1 = 2;

// libmosquitto is initialised once per process, for its whole life.
void library_init()
{
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

// A broker that stays silent, in the one wording of every way to notice it
// (libmosquitto's keep-alive, the bridge's own watch of a session or of a
// CONNECT, a port that takes no connection): one silent broker is one line.
std::string no_answer(double seconds)
{
    char text[48];
    std::snprintf(text, sizeof text, "no answer for %g s", seconds);
    return text;
}

// libmosquitto's code as words; keepalive: the seconds after which its
// keep-alive gives a silent broker up.
std::string mosq_error(int rc, int keepalive)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return errno == 0 ? "the broker closed the connection" : std::strerror(errno);
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return "the broker closed the connection";
    case MOSQ_ERR_KEEPALIVE:
        return no_answer(keepalive);
    case MOSQ_ERR_EAI:
        return "cannot resolve the broker's name";
    default:
        return mosquitto_strerror(rc);
    }
}

// Whether host:port takes a TCP connection within millis: "" when it does,
// else why not, *silent telling a port that answered nothing.
std::string tcp_probe(const std::string &host, int port, int millis, bool *silent)
{
    *silent = false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
        return "cannot resolve the broker's name";
    std::string why = "cannot connect";
    for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (poll(&p, 1, millis) == 1)
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        ::close(fd);
        if (err == 0) {
            freeaddrinfo(list);
            return {};
        }
        *silent = err == ETIMEDOUT;
        why = *silent ? no_answer(millis / 1000.0) : std::strerror(err);
    }
    freeaddrinfo(list);
    return why;
}

// An alarm for the time of one blocking call: the call's system call ends
// with EINTR when it comes (the handler does nothing, and does not restart
// it).
class BoundedCall {
public:
    explicit BoundedCall(int millis)
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old_);
        itimerval t{};
        t.it_value.tv_sec = millis / 1000;
        t.it_value.tv_usec = static_cast<suseconds_t>(millis % 1000) * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~BoundedCall()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    BoundedCall(const BoundedCall &) = delete;
    BoundedCall &operator=(const BoundedCall &) = delete;

private:
    struct sigaction old_ {};
};

std::string format_delay(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2g s", seconds);
    return text;
}

// The port of HOST:PORT text; usage error when it is not 1 to 65535.
int port_number(const std::string &port)
{
    char *end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p < 1 || p > 65535)
        usage_error("--broker: the port must be 1 to 65535, not \"" + port + "\"");
    return static_cast<int>(p);
}

BrokerAddress parse_one(std::string text, bool tls)
{
    std::string whole = text;
    std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        std::string name = text.substr(0, scheme);
        if (name == "mqtt")
            tls = false;
        else if (name == "mqtts")
            tls = true;
        else
            usage_error("--broker: unknown scheme \"" + name + "://\" in \"" + whole +
                        "\" (mqtt:// or mqtts://)");
        text = text.substr(scheme + 3);
        if (!text.empty() && text.back() == '/')
            text.pop_back();
        if (text.find_first_of("/@?#") != std::string::npos)
            usage_error("--broker: only mqtt[s]://HOST[:PORT] in \"" + whole +
                        "\" (user names go in --user)");
    }
    BrokerAddress b;
    b.tls = tls;
    b.port = tls ? 8883 : 1883;
    std::string host = text;
    std::string port;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos)
            usage_error("--broker: no ']' after the IPv6 address in \"" + whole + "\"");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                usage_error("--broker: expected ':PORT' after ']' in \"" + whole + "\"");
            port = text.substr(close + 2);
            has_port = true;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        has_port = true;
    }
    if (host.empty())
        usage_error("--broker: no host in \"" + whole + "\"");
    b.host = host;
    if (has_port)
        b.port = port_number(port);
    return b;
}

} // namespace

std::string BrokerAddress::name() const
{
    bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "") + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

void parse_brokers(const std::string &text, bool tls, std::vector<BrokerAddress> *out)
{
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        std::string one = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (one.empty())
            usage_error("--broker: an empty broker in \"" + text + "\"");
        out->push_back(parse_one(one, tls));
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

void Mqtt::Free::operator()(mosquitto *m) const { mosquitto_destroy(m); }

Mqtt::Mqtt(BrokerOptions options) : options_(std::move(options))
{
    library_init();
    v5_.assign(options_.brokers.size(), true);
    answered_.assign(options_.brokers.size(), false);
    broker_connects_.assign(options_.brokers.size(), 0);
    for (const BrokerAddress &b : options_.brokers)
        sessions_.emplace_back(make_session(b, true));
}

const char *Mqtt::protocol() const { return v5_[current_] ? "MQTT 5" : "MQTT 3.1.1"; }

mosquitto *Mqtt::make_session(const BrokerAddress &b, bool v5)
{
    // MQTT 5 keeps the session over a short break (its expiry is the will's
    // delay), and a new connection resumes it rather than starting clean: a
    // broker publishes the will of a session that a clean start ended.
    // MQTT 3.1.1 has no expiry, so its sessions start clean: a durable
    // session would outlive the bridge for good.
    bool keep = v5 && options_.will_delay > 0 && !options_.client_id.empty();
    mosquitto *m = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                                 !keep, this);
    if (m == nullptr)
        runtime_error(std::string("cannot make an MQTT client: ") + std::strerror(errno));
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // QoS 1 publishes in flight at once: the retained state of a large
    // fleet (at a clean stop, every device) goes in a few round trips, not
    // one for every twenty. An MQTT 5 broker says how many it takes.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, kInFlight);
    // Publishes queue up until flush() writes them together, rather than one
    // write per publish.
    mosquitto_threaded_set(m, true);
    // What a batch holds leaves at once: the batching is the bridge's, and
    // Nagle's wait for an acknowledgement would hold a lone message back.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (!options_.user.empty() &&
        mosquitto_username_pw_set(
            m, options_.user.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str()) != MOSQ_ERR_SUCCESS)
        usage_error("--user: refused by the MQTT library");
    if (b.tls) {
        int rc = MOSQ_ERR_SUCCESS;
        if (options_.cafile.empty())
            rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc == MOSQ_ERR_SUCCESS && (!options_.cafile.empty() || !options_.cert.empty()))
            rc = mosquitto_tls_set(m, options_.cafile.empty() ? nullptr : options_.cafile.c_str(),
                                   options_.cafile.empty() ? "/etc/ssl/certs" : nullptr,
                                   options_.cert.empty() ? nullptr : options_.cert.c_str(),
                                   options_.cert_key.empty() ? nullptr : options_.cert_key.c_str(),
                                   nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            usage_error("--cafile, --cert, --cert-key: " + mosq_error(rc, options_.keepalive));
    }
    if (!options_.will_topic.empty()) {
        mosquitto_property *props = nullptr;
        if (v5 && options_.will_delay > 0)
            mosquitto_property_add_int32(&props, MQTT_PROP_WILL_DELAY_INTERVAL,
                                         static_cast<uint32_t>(options_.will_delay));
        if (mosquitto_will_set_v5(m, options_.will_topic.c_str(),
                                  static_cast<int>(options_.will_payload.size()),
                                  options_.will_payload.data(), 1, true, props) != MOSQ_ERR_SUCCESS)
            mosquitto_property_free_all(&props);
    }
    mosquitto_connect_v5_callback_set(
        m, [](mosquitto *, void *self, int rc, int, const mosquitto_property *) {
            static_cast<Mqtt *>(self)->connected_now(rc);
        });
    mosquitto_disconnect_v5_callback_set(
        m, [](mosquitto *, void *self, int rc, const mosquitto_property *) {
            // The reason code of a DISCONNECT from the broker (MQTT 5), for
            // the log line of the loss.
            // libmosquitto's own errors are below 0x80, as the reason codes
            // of success.
            if (rc >= 0x80)
                static_cast<Mqtt *>(self)->server_reason_ = rc;
        });
    mosquitto_publish_callback_set(m, [](mosquitto *, void *self, int mid) {
        auto *q = static_cast<Mqtt *>(self);
        // QoS 0 publishes are told as soon as written; only an
        // acknowledgement shows that the broker answers.
        if (q->awaiting_ack_.erase(mid) > 0)
            q->last_heard_ = monotonic_now();
        if (auto it = q->held_.find(mid); it != q->held_.end()) {
            q->held_bytes_ -= it->second;
            q->held_.erase(it);
        }
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto *, void *self, int mid, int, const int *) {
        static_cast<Mqtt *>(self)->granted(mid);
    });
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *msg) {
        auto *q = static_cast<Mqtt *>(self);
        q->last_heard_ = monotonic_now();
        if (q->on_message && msg->topic != nullptr)
            q->on_message(msg->topic,
                          std::string_view(static_cast<const char *>(msg->payload),
                                           static_cast<std::size_t>(std::max(msg->payloadlen, 0))),
                          msg->retain);
    });
    return m;
}

Mqtt::~Mqtt() = default;

int Mqtt::fd() const { return mosquitto_socket(mosq()); }

bool Mqtt::want_write() const { return mosquitto_want_write(mosq()) || out_at_ < out_.size(); }

double Mqtt::next_attempt_in(double now) const
{
    if (connected_ || pending_)
        return 0;
    return std::max(0.0, next_attempt_ - now);
}

void Mqtt::connected_now(int rc)
{
    double now = monotonic_now();
    answered_[current_] = true;
    if (rc != 0 && v5_[current_] && (rc == kRefusedVersion5 || rc == kRefusedVersion311)) {
        // Replaced after the loop that called this returns.
        downgrade_ = true;
        pending_ = false;
        return;
    }
    if (rc != 0) {
        lost(std::string("the broker refused the session: ") +
                 (v5_[current_] ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)),
             now);
        return;
    }
    pending_ = false;
    connected_ = true;
    ready_ = false;
    connected_at_ = now;
    last_heard_ = now;
    awaiting_ack_.clear();
    awaiting_suback_.clear();
    last_reason_.clear();
    server_reason_ = -1;
    ++connects_;
    ++broker_connects_[current_];
    next_heartbeat_ = now;
    if (on_connect)
        on_connect();
    if (awaiting_suback_.empty())
        granted(0);
}

void Mqtt::granted(int mid)
{
    last_heard_ = monotonic_now();
    awaiting_suback_.erase(mid);
    if (!connected_ || ready_ || !awaiting_suback_.empty())
        return;
    ready_ = true;
    if (on_ready)
        on_ready();
    heartbeat(last_heard_);
}

void Mqtt::lost(const std::string &why, double now, bool silent)
{
    const BrokerAddress &was = broker();
    if (connected_) {
        // A clean end towards a node that is only hung: should it wake, it
        // must not publish the will of a bridge that is online elsewhere.
        mosquitto_disconnect(mosq());
        mosquitto_loop_write(mosq(), 1);
        if (now - connected_at_ >= kStableSession) {
            failed_in_round_ = 0;
            delay_ = 0;
        }
    }
    connected_ = false;
    pending_ = false;
    // A half-written packet must not reach the next session.
    out_.clear();
    out_at_ = 0;
    held_.clear();
    held_bytes_ = 0;
    renew_ = current_;
    std::string next;
    if (++failed_in_round_ >= options_.brokers.size()) {
        failed_in_round_ = 0;
        delay_ = delay_ == 0 ? kFirstDelay : std::min(delay_ * 2, kLastDelay);
        next_attempt_ = now + delay_;
        next = "connecting again in " + format_delay(delay_);
    } else {
        next_attempt_ = now;
        next = "trying the next broker";
    }
    std::string reason = why;
    if (server_reason_ > 0)
        reason += std::string(" (reason: ") + mosquitto_reason_string(server_reason_) + ")";
    server_reason_ = -1;
    ready_ = false;
    std::string line = "broker connection lost: " + was.name() + ": " + reason + "; ";
    if (options_.brokers.size() > 1) {
        current_ = (current_ + 1) % options_.brokers.size();
        started_ = false;
        ++failovers_;
        if (next_attempt_ > now)
            next += ", at " + broker().name();
        else
            next = "trying " + broker().name();
    }
    // Said once until the reason changes or a session succeeds, and again
    // every kRetell while it goes on, so that a long outage is not silent.
    // A broker that answers nothing is one reason, whichever wait noticed
    // it (a session's, a CONNECT's, a port's).
    std::string told = was.name() + (silent ? std::string(1, '\0') + "silent" : why);
    ++told_again_;
    if ((told != last_reason_ || now - told_at_ >= kRetell) && on_disconnect) {
        if (told == last_reason_)
            line += "still, after " + std::to_string(told_again_) + " attempts; ";
        on_disconnect(line + next);
        told_at_ = now;
        told_again_ = 0;
    }
    last_reason_ = told;
}

void Mqtt::renew_session()
{
    std::size_t i = *renew_;
    renew_.reset();
    sessions_[i].reset(make_session(options_.brokers[i], v5_[i]));
    if (i == current_)
        started_ = false;
}

void Mqtt::heartbeat(double now)
{
    if (!ready() || options_.heartbeat_topic.empty() || now < next_heartbeat_)
        return;
    next_heartbeat_ = now + options_.heartbeat_period;
    std::string payload = options_.heartbeat_payload ? options_.heartbeat_payload() : "";
    publish(options_.heartbeat_topic, payload, 1, true);
    if (on_heartbeat)
        on_heartbeat();
}

void Mqtt::service(double now, bool ready)
{
    if (renew_)
        renew_session();
    // The session's loop costs a select of its own: run it when its socket
    // has something, when it waits to write, and a few times a second for
    // its keep-alive.
    if (connected_ && !ready && !mosquitto_want_write(mosq()) && out_at_ == out_.size() &&
        now < next_loop_) {
        heartbeat(now);
        return;
    }
    next_loop_ = now + kLoopPeriod;
    if (connected_ || pending_) {
        // libmosquitto writes inside its loop: only while no packet of the
        // own buffer is half written.
        if (connected_ && !write_own(now))
            return;
        int rc = out_at_ > 0 ? MOSQ_ERR_SUCCESS : mosquitto_loop(mosq(), 0, 1);
        // A broker that closes an MQTT 5 CONNECT without any CONNACK, and
        // has never answered one, is taken to speak 3.1.1 only (RabbitMQ
        // before 3.13 does so).
        if (rc != MOSQ_ERR_SUCCESS && pending_ && !connected_ && v5_[current_] &&
            !answered_[current_]) {
            pending_ = false;
            downgrade_ = true;
        }
        if (downgrade_) {
            downgrade(now);
            return;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            // A refused CONNACK was told from its callback already.
            if (connected_ || pending_)
                lost(mosq_error(rc, options_.keepalive), now, rc == MOSQ_ERR_KEEPALIVE);
            return;
        }
        if (connected_ && now - last_heard_ > options_.keepalive) {
            lost(no_answer(options_.keepalive), now, true);
            return;
        }
        // A hung node takes the connection in its kernel and never answers
        // the CONNECT.
        if (pending_ && now - connecting_since_ > options_.keepalive) {
            lost(no_answer(options_.keepalive), now, true);
            return;
        }
        heartbeat(now);
        flush();
        return;
    }
    if (now < next_attempt_)
        return;
    start_attempt(now);
}

bool Mqtt::start_attempt(double now)
{
    const BrokerAddress &b = broker();
    ++attempts_;
    int rc = MOSQ_ERR_SUCCESS;
    if (v5_[current_]) {
        // libmosquitto sends CONNECT properties only from its blocking
        // connect: the port is tried without blocking first, so that a
        // broker that is gone costs the loop a bounded wait.
        bool silent = false;
        if (std::string why = tcp_probe(b.host, b.port, kProbeMillis, &silent); !why.empty()) {
            lost(why, now, silent);
            return false;
        }
        mosquitto_property *props = nullptr;
        if (options_.will_delay > 0)
            mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                         static_cast<uint32_t>(options_.will_delay));
        {
            // The probe's own connection can fill a hung broker's accept
            // queue, so that this connect() would wait for the system's
            // SYN retries (two minutes): an alarm ends it.
            BoundedCall bound(kProbeMillis);
            rc = mosquitto_connect_bind_v5(mosq(), b.host.c_str(), b.port, options_.keepalive,
                                           nullptr, props);
        }
        mosquitto_property_free_all(&props);
    } else {
        rc = started_ ? mosquitto_reconnect_async(mosq())
                      : mosquitto_connect_async(mosq(), b.host.c_str(), b.port, options_.keepalive);
    }
    started_ = true;
    if (rc == MOSQ_ERR_SUCCESS) {
        pending_ = true;
        connecting_since_ = now;
        return true;
    }
    lost(mosq_error(rc, options_.keepalive), now);
    return false;
}

// The broker does not speak MQTT 5: its session is made again for 3.1.1,
// which is tried at once.
void Mqtt::downgrade(double now)
{
    downgrade_ = false;
    // The brokers of a list are most often the nodes of one cluster: those
    // that have not answered yet are taken to speak as this one does, so
    // that a failover during an election costs no refused attempt more.
    for (std::size_t i = 0; i < sessions_.size(); ++i)
        if (i == current_ || (v5_[i] && !answered_[i])) {
            v5_[i] = false;
            sessions_[i].reset(make_session(options_.brokers[i], false));
        }
    started_ = false;
    if (on_disconnect)
        on_disconnect("the broker " + broker().name() +
                      " does not speak MQTT 5: MQTT 3.1.1 there, and at the brokers not tried yet");
    start_attempt(now);
}

bool Mqtt::publish(const std::string &topic, std::string_view payload, int qos, bool retain)
{
    if (!connected_)
        return false;
    int mid = 0;
    if (mosquitto_publish(mosq(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS)
        return false;
    std::size_t bytes =
        (qos > 0 ? kHeldCopiesQos1 : kHeldCopiesQos0) * (topic.size() + payload.size()) +
        kHeldOverhead;
    // A message id again replaces what it stood for (libmosquitto reuses
    // them only once done with them).
    auto [it, fresh] = held_.try_emplace(mid, bytes);
    if (!fresh) {
        held_bytes_ -= it->second;
        it->second = bytes;
    }
    held_bytes_ += bytes;
    if (qos > 0)
        awaiting_ack_.insert(mid);
    return true;
}

bool Mqtt::publish_message(const std::string &topic, std::string_view payload)
{
    // Through TLS only libmosquitto can write.
    if (broker().tls)
        return publish(topic, payload, 0, false);
    // MQTT 5 puts the length of the properties (none) after the topic.
    bool v5 = v5_[current_];
    std::size_t remaining = 2 + topic.size() + (v5 ? 1 : 0) + payload.size();
    if (!connected_ || out_.size() - out_at_ >= kOwnBuffer || remaining > kMaxRemaining ||
        topic.size() > 65535)
        return false;
    if (out_at_ > 0 && out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
    }
    out_ += static_cast<char>(kPublishQos0);
    do {
        auto byte = static_cast<unsigned char>(remaining & 0x7f);
        remaining >>= 7;
        out_ += static_cast<char>(remaining > 0 ? byte | 0x80 : byte);
    } while (remaining > 0);
    out_ += static_cast<char>(topic.size() >> 8);
    out_ += static_cast<char>(topic.size() & 0xff);
    out_.append(topic);
    if (v5)
        out_ += '\0';
    out_.append(payload);
    return true;
}

bool Mqtt::write_own(double now)
{
    while (out_at_ < out_.size()) {
        // Whatever libmosquitto queued goes first, whole.
        if (out_at_ == 0 && mosquitto_want_write(mosq())) {
            mosquitto_loop_write(mosq(), kFlushPackets);
            if (mosquitto_want_write(mosq()))
                return true;
        }
        ssize_t n = send(mosquitto_socket(mosq()), out_.data() + out_at_, out_.size() - out_at_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return true;
            lost(std::strerror(errno), now);
            return false;
        }
        out_at_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    out_at_ = 0;
    return true;
}

bool Mqtt::subscribe(const std::string &filter, int qos)
{
    int mid = 0;
    if (!connected_ || mosquitto_subscribe(mosq(), &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    if (!ready_)
        awaiting_suback_.insert(mid);
    return true;
}

bool Mqtt::unsubscribe(const std::string &filter)
{
    return connected_ && mosquitto_unsubscribe(mosq(), nullptr, filter.c_str()) == MOSQ_ERR_SUCCESS;
}

bool Mqtt::settle(double seconds)
{
    double end = monotonic_now() + seconds;
    while (connected_ && (!awaiting_ack_.empty() || want_write())) {
        double now = monotonic_now();
        if (now >= end)
            break;
        flush();
        pollfd p{mosquitto_socket(mosq()),
                 static_cast<short>(POLLIN | (want_write() ? POLLOUT : 0)), 0};
        poll(&p, 1, static_cast<int>(std::min(50.0, (end - now) * 1000) + 1));
        if (out_at_ < out_.size())
            continue;
        int rc = mosquitto_loop(mosq(), 0, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost(mosq_error(rc, options_.keepalive), monotonic_now(), rc == MOSQ_ERR_KEEPALIVE);
            break;
        }
    }
    return connected_ && awaiting_ack_.empty();
}

void Mqtt::flush()
{
    if (!connected_)
        return;
    if (!write_own(monotonic_now()) || out_at_ > 0)
        return;
    if (mosquitto_want_write(mosq()))
        mosquitto_loop_write(mosq(), kFlushPackets);
}

void Mqtt::close()
{
    if (!connected_)
        return;
    double end = monotonic_now() + 1.0;
    while (connected_ && want_write() && monotonic_now() < end) {
        flush();
        if (out_at_ < out_.size()) {
            pollfd p{mosquitto_socket(mosq()), POLLOUT, 0};
            poll(&p, 1, 50);
        } else if (mosquitto_loop(mosq(), 50, 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    if (!connected_)
        return;
    mosquitto_disconnect(mosq());
    mosquitto_loop(mosq(), 50, 1);
    connected_ = false;
}

} // namespace zorvtool
