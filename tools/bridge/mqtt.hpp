// SPDX-License-Identifier: MIT
// mqtt.hpp - the bridge's MQTT client: one libmosquitto session at a time,
// driven from the bridge's own poll loop so that the bus is read all along,
// going over to the next broker of its list whenever one goes, and backing
// off only once every broker failed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace zorvtool {

// One broker of the list.
struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
    // HOST:PORT (an IPv6 address in brackets), with mqtts:// for TLS: the
    // name the log gives it.
    std::string name() const;
};

struct BrokerOptions {
    std::vector<BrokerAddress> brokers; // tried in turn, at least one
    std::string user;
    std::string password;
    std::string cafile;   // CA certificates for the TLS brokers; the system's when empty
    std::string cert;     // client certificate, with cert_key
    std::string cert_key; // its private key
    std::string client_id;
    std::string will_topic; // gets will_payload, retained, when the session is lost
    std::string will_payload;
    // MQTT 5: the broker holds the will back this long (and keeps the
    // session as long), so that a session that comes back within it never
    // has its will published. Brokers of MQTT 3.1.1 publish it at once.
    int will_delay = 0;
    // A broker that answers nothing for this long is left.
    int keepalive = 15;
    // Published retained with QoS 1 on connection and every
    // heartbeat_period seconds: the acknowledgements tell that the broker
    // still answers, the retained payload tells subscribers how fresh the
    // site is.
    std::string heartbeat_topic;
    std::function<std::string()> heartbeat_payload;
    double heartbeat_period = 10;
};

// The brokers of one --broker value: a comma-separated list of HOST,
// HOST:PORT, [V6]:PORT, or the same after mqtt:// (plain) or mqtts:// (TLS);
// without a scheme TLS is on when tls is. The port defaults to 1883, 8883
// with TLS. Usage error for anything else, another scheme included.
void parse_brokers(const std::string &text, bool tls, std::vector<BrokerAddress> *out);

class Mqtt {
public:
    // Sets a session up for each broker (usage error for TLS files that
    // libmosquitto refuses); connects on the first service().
    explicit Mqtt(BrokerOptions options);
    ~Mqtt();
    Mqtt(const Mqtt &) = delete;
    Mqtt &operator=(const Mqtt &) = delete;

    // Called from service(): the session is up (subscribe there), the
    // broker answered every subscription made in on_connect (publish the
    // retained state there: a session that a broker closes at once never
    // says "online"), it went down (the whole line to log), a message came
    // (retained: sent from the broker's store, not published now), the
    // heartbeat went.
    std::function<void()> on_connect;
    std::function<void()> on_ready;
    std::function<void(const std::string &)> on_disconnect;
    std::function<void(std::string_view topic, std::string_view payload, bool retained)> on_message;
    std::function<void()> on_heartbeat;

    // The socket to poll, -1 while there is none; whether it waits to write.
    int fd() const;
    bool want_write() const;
    bool connected() const { return connected_; }
    // Whether the broker answered the subscriptions of on_connect.
    bool ready() const { return connected_ && ready_; }
    // "MQTT 5" or "MQTT 3.1.1": what the session's broker speaks.
    const char *protocol() const;
    // The broker of the session, or of the next attempt.
    const BrokerAddress &broker() const { return options_.brokers[current_]; }
    // Seconds until the next connection attempt is due (0 when connected).
    double next_attempt_in(double now) const;

    // Runs the session's reads, writes, heartbeat and keep-alive, or the
    // connection attempt when one is due. Call at every turn of the loop,
    // ready telling whether fd() was ready.
    void service(double now, bool ready);

    // Publishes; false when there is no session or libmosquitto refused.
    bool publish(const std::string &topic, std::string_view payload, int qos, bool retain);
    // Publishes with QoS 0, not retained, for the bus's messages: the
    // PUBLISH packets are framed here into one buffer that leaves in one
    // write, where libmosquitto makes two system calls and takes several
    // locks for each. false when there is no session or the buffer is full
    // (publish again after flush()).
    bool publish_message(const std::string &topic, std::string_view payload);
    bool subscribe(const std::string &filter, int qos = 0);
    bool unsubscribe(const std::string &filter);
    // Waits until the broker acknowledged every QoS 1 publish, at most
    // seconds: whether it did.
    bool settle(double seconds);
    // QoS 1 publishes not acknowledged yet.
    std::size_t unacknowledged() const { return awaiting_ack_.size(); }
    // Writes what is waiting, all of it that the socket takes now.
    void flush();
    // Ends the session cleanly, flushing what is queued (at most ~1 s).
    void close();

    // What libmosquitto holds of the publishes handed to it and not yet
    // done with (a QoS 0 one until written, a QoS 1 one until
    // acknowledged), in bytes as it stores them: a stalled broker makes
    // this grow, and the bridge counts it in its bound. 0 after a session
    // is lost, whose queue goes with it.
    std::size_t held_bytes() const { return held_bytes_; }

    std::size_t connects() const { return connects_; }
    // Sessions made with each broker of the list, by its place in it.
    const std::vector<std::size_t> &connects_by_broker() const { return broker_connects_; }
    const std::vector<BrokerAddress> &brokers() const { return options_.brokers; }
    std::size_t attempts() const { return attempts_; }
    std::size_t failovers() const { return failovers_; }

private:
    mosquitto *make_session(const BrokerAddress &b, bool v5);
    mosquitto *mosq() const { return sessions_[current_].get(); }
    // Starts a connection attempt to the current broker: whether one runs.
    bool start_attempt(double now);
    void downgrade(double now);
    void connected_now(int rc);
    void granted(int mid);
    // The session is gone or was not made, for why; silent: the broker
    // answered nothing, however that was noticed (told once as one).
    void lost(const std::string &why, double now, bool silent = false);
    void heartbeat(double now);
    // Writes the own buffer while the socket takes it; false when the
    // session broke.
    bool write_own(double now);

    struct Free {
        void operator()(mosquitto *m) const;
    };
    BrokerOptions options_;
    std::vector<std::unique_ptr<mosquitto, Free>> sessions_; // one per broker
    std::size_t current_ = 0;
    std::size_t failed_in_round_ = 0; // brokers that failed since the last good session
    bool started_ = false;            // a first connection was tried on current_
    bool connected_ = false;          // CONNACK accepted
    bool pending_ = false;            // a TCP session exists, CONNACK not yet seen
    bool ready_ = false;              // every subscription of on_connect answered
    std::vector<bool> v5_;            // per broker: MQTT 5 is tried
    std::vector<bool> answered_;      // per broker: a CONNACK came once
    bool downgrade_ = false;          // the broker refused MQTT 5: 3.1.1 next
    int server_reason_ = -1;          // reason code of the broker's DISCONNECT
    std::unordered_set<int> awaiting_suback_;
    double next_attempt_ = 0;
    double delay_ = 0;
    double connected_at_ = 0;
    double last_heard_ = 0; // the broker's last acknowledgement or message
    double next_heartbeat_ = 0;
    double next_loop_ = 0;
    double connecting_since_ = 0;
    std::unordered_set<int> awaiting_ack_; // message ids of QoS 1 publishes
    // The publishes that libmosquitto holds (QoS 0 until written, QoS 1
    // until acknowledged): their bytes as held, by message id.
    std::unordered_map<int, std::size_t> held_;
    std::size_t held_bytes_ = 0;
    // The session of the broker that was lost is dropped, with everything
    // that libmosquitto queued in it, for a fresh one: the next session
    // publishes the whole state again, and a queue that a stalled broker
    // filled must not outlive it. Done from service(), never from inside
    // one of libmosquitto's callbacks, which lost() may run in.
    void renew_session();
    std::optional<std::size_t> renew_; // the index of the session to drop
    // Framed QoS 0 packets not yet written, from out_at_ on. libmosquitto
    // and this buffer take turns on the socket, each only while the other
    // has no packet half written.
    std::string out_;
    std::size_t out_at_ = 0;
    std::string last_reason_;    // of the last failure told
    double told_at_ = 0;         // when a failure was last told
    std::size_t told_again_ = 0; // failures since
    std::size_t connects_ = 0;
    std::vector<std::size_t> broker_connects_;
    std::size_t attempts_ = 0;
    std::size_t failovers_ = 0;
};

} // namespace zorvtool
