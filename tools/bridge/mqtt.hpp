// SPDX-License-Identifier: MIT
// mqtt.hpp - the bridge's MQTT client: one libmosquitto session,
// driven from the bridge's own poll loop so that the bus is read all along,
// connecting again with a growing delay whenever the broker goes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

namespace zorvtool {

struct BrokerOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string user;
    std::string password;
    std::string cafile;   // TLS when set
    std::string cert;     // client certificate, with cert_key
    std::string cert_key; // its private key
    std::string client_id;
    std::string will_topic; // gets will_payload, retained, when the session is lost
    std::string will_payload;
    int keepalive = 30;
};

// HOST, HOST:PORT or [V6]:PORT; the port defaults to default_port. Usage
// error for anything else.
void parse_broker(const std::string &text, int default_port, BrokerOptions *out);

class Mqtt {
public:
    // Sets the session up (usage error for TLS files that libmosquitto
    // refuses); connects on the first service().
    explicit Mqtt(const BrokerOptions &options);
    ~Mqtt();
    Mqtt(const Mqtt &) = delete;
    Mqtt &operator=(const Mqtt &) = delete;

    // Called from service(): the session is up (subscribe and publish the
    // retained state there), it went down (why), a message came.
    std::function<void()> on_connect;
    std::function<void(const std::string &)> on_disconnect;
    std::function<void(std::string_view topic, std::string_view payload)> on_message;

    // The socket to poll, -1 while there is none; whether it waits to write.
    int fd() const;
    bool want_write() const;
    bool connected() const { return connected_; }
    // Seconds until the next connection attempt is due (0 when connected).
    double next_attempt_in(double now) const;

    // Runs the session's reads, writes and keep-alive, or the connection
    // attempt when one is due. Call when fd() is ready and at every tick.
    void service(double now);

    // Publishes; false when there is no session or libmosquitto refused.
    bool publish(const std::string &topic, std::string_view payload, int qos, bool retain);
    bool subscribe(const std::string &filter);
    // Ends the session cleanly, flushing what is queued (at most ~1 s).
    void close();

    std::size_t connects() const { return connects_; }

private:
    void lost(const std::string &why, double now);

    BrokerOptions options_;
    mosquitto *mosq_ = nullptr;
    bool started_ = false;   // a first connection was tried
    bool connected_ = false; // CONNACK accepted
    bool pending_ = false;   // a TCP session exists, CONNACK not yet seen
    double next_attempt_ = 0;
    double delay_ = 0;
    std::string last_reason_; // of the last failure told
    std::size_t connects_ = 0;
};

} // namespace zorvtool
