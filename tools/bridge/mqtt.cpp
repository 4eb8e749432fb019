// SPDX-License-Identifier: MIT
// mqtt.cpp - the libmosquitto session of the bridge.
#include "mqtt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mosquitto.h>

#include "common.hpp"

namespace zorvtool {

namespace {

// Connection attempts: the first at once, then after a delay that doubles
// from kFirstDelay up to kLastDelay, so that a broker that is down costs
// little and one that comes back is found soon.
constexpr double kFirstDelay = 0.25;
constexpr double kLastDelay = 8.0;

// libmosquitto is initialised once per process, for its whole life.
void library_init()
{
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

std::string mosq_error(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

} // namespace

void parse_broker(const std::string &text, int default_port, BrokerOptions *out)
{
    std::string host = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos)
            usage_error("--broker: no ']' after the IPv6 address in \"" + text + "\"");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                usage_error("--broker: expected ':PORT' after ']' in \"" + text + "\"");
            port = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty())
        usage_error("--broker: no host in \"" + text + "\"");
    out->host = host;
    out->port = default_port;
    if (!port.empty() || text.back() == ':') {
        char *end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || p < 1 || p > 65535)
            usage_error("--broker: the port must be 1 to 65535, not \"" + port + "\"");
        out->port = static_cast<int>(p);
    }
}

Mqtt::Mqtt(const BrokerOptions &options) : options_(options)
{
    library_init();
    mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(), true,
                          this);
    if (mosq_ == nullptr)
        runtime_error(std::string("cannot make an MQTT client: ") + std::strerror(errno));
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!options_.user.empty() &&
        mosquitto_username_pw_set(
            mosq_, options_.user.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str()) != MOSQ_ERR_SUCCESS)
        usage_error("--user: refused by the MQTT library");
    if (!options_.cafile.empty()) {
        int rc = mosquitto_tls_set(mosq_, options_.cafile.c_str(), nullptr,
                                   options_.cert.empty() ? nullptr : options_.cert.c_str(),
                                   options_.cert_key.empty() ? nullptr : options_.cert_key.c_str(),
                                   nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            usage_error("--cafile, --cert, --cert-key: " + mosq_error(rc));
    }
    if (!options_.will_topic.empty())
        mosquitto_will_set(mosq_, options_.will_topic.c_str(),
                           static_cast<int>(options_.will_payload.size()),
                           options_.will_payload.data(), 1, true);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
        auto *m = static_cast<Mqtt *>(self);
        if (rc != 0) {
            m->lost(std::string("the broker refused the session: ") + mosquitto_connack_string(rc),
                    monotonic_now());
            return;
        }
        m->pending_ = false;
        m->connected_ = true;
        m->delay_ = 0;
        m->last_reason_.clear();
        ++m->connects_;
        if (m->on_connect)
            m->on_connect();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self,
                                             const mosquitto_message *msg) {
        auto *m = static_cast<Mqtt *>(self);
        if (m->on_message && msg->topic != nullptr)
            m->on_message(msg->topic,
                          std::string_view(static_cast<const char *>(msg->payload),
                                           static_cast<std::size_t>(std::max(msg->payloadlen, 0))));
    });
}

Mqtt::~Mqtt()
{
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

int Mqtt::fd() const { return mosquitto_socket(mosq_); }

bool Mqtt::want_write() const { return mosquitto_want_write(mosq_); }

double Mqtt::next_attempt_in(double now) const
{
    if (connected_ || pending_)
        return 0;
    return std::max(0.0, next_attempt_ - now);
}

void Mqtt::lost(const std::string &why, double now)
{
    connected_ = false;
    pending_ = false;
    delay_ = delay_ == 0 ? kFirstDelay : std::min(delay_ * 2, kLastDelay);
    next_attempt_ = now + delay_;
    // Said once until the reason changes or a session succeeds.
    if (why != last_reason_ && on_disconnect)
        on_disconnect(why);
    last_reason_ = why;
}

void Mqtt::service(double now)
{
    if (connected_ || pending_) {
        int rc = mosquitto_loop(mosq_, 0, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            lost(mosq_error(rc), now);
        return;
    }
    if (now < next_attempt_)
        return;
    int rc = started_ ? mosquitto_reconnect_async(mosq_)
                      : mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                                options_.keepalive);
    started_ = true;
    if (rc == MOSQ_ERR_SUCCESS) {
        pending_ = true;
        return;
    }
    lost(mosq_error(rc), now);
}

bool Mqtt::publish(const std::string &topic, std::string_view payload, int qos, bool retain)
{
    if (!connected_)
        return false;
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool Mqtt::subscribe(const std::string &filter)
{
    return connected_ && mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0) == MOSQ_ERR_SUCCESS;
}

void Mqtt::close()
{
    if (!connected_)
        return;
    double end = monotonic_now() + 1.0;
    while (mosquitto_want_write(mosq_) && monotonic_now() < end)
        if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS)
            break;
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 50, 1);
    connected_ = false;
}

} // namespace zorvtool
