// SPDX-License-Identifier: MIT
// mqtt_support.hpp - what the bridge's tests and benchmark run against: a
// real mosquitto broker on a free loopback port of the private bus, started
// and stopped by them; an MQTT client that records what it receives; the
// zorv tool as child processes. Free of GoogleTest, for the benchmark too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <vector>

struct mosquitto;

namespace zorv_test {

// Polls cond every 20 ms for at most seconds.
bool eventually(const std::function<bool()> &cond, double seconds);

// A mosquitto broker with a configuration file of its own, listening on
// 127.0.0.1 only. Stopped (and its files removed) when it goes.
class Broker {
public:
    // Starts it with these lines after its listener line (by default,
    // anyone may connect); reason() says why when it could not be started.
    explicit Broker(const std::string &listener = "allow_anonymous true\n");
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    bool running() const { return pid_ > 0; }
    const std::string &reason() const { return reason_; }
    int port() const { return port_; }
    // "127.0.0.1:PORT", for --broker.
    std::string address() const;
    // SIGKILL: the broker goes without a word to its clients.
    void kill_hard();
    // SIGSTOP and SIGCONT: a broker that holds its sessions and reads
    // nothing, until it goes on.
    void pause();
    void resume();
    // SIGTERM, and the wait until it has gone: a broker's own clean stop.
    void stop_clean();
    // Starts it again on the same port, with nothing retained.
    bool restart();

private:
    bool start();

    std::string dir_;
    std::string conf_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string reason_;
};

// A cluster of nats-server nodes on loopback ports: routes between all of
// them, JetStream with its store in a scratch directory, and an MQTT
// listener on each whose streams are replicated on every node. Killed and
// its files removed when it goes.
class NatsCluster {
public:
    // Starts the nodes and waits (at most ~40 s) until every MQTT listener
    // takes a QoS 1 publish; reason() says why when it could not.
    explicit NatsCluster(int nodes = 3);
    ~NatsCluster();
    NatsCluster(const NatsCluster &) = delete;
    NatsCluster &operator=(const NatsCluster &) = delete;

    bool running() const { return running_; }
    const std::string &reason() const { return reason_; }
    int size() const { return static_cast<int>(nodes_.size()); }
    int mqtt_port(int node) const { return nodes_[static_cast<std::size_t>(node)].mqtt; }
    // "127.0.0.1:PORT" of a node's MQTT listener, for --broker.
    std::string address(int node) const;
    // SIGKILL, SIGSTOP and SIGCONT of one node.
    void kill_hard(int node);
    void pause(int node);
    void resume(int node);
    // SIGTERM of one node, and the wait until it has gone.
    void stop_clean(int node);
    // What a node wrote to its log.
    std::string log(int node) const;

private:
    struct Node {
        int client = 0;
        int route = 0;
        int mqtt = 0;
        pid_t pid = -1;
    };
    std::string dir_;
    std::vector<Node> nodes_;
    bool running_ = false;
    std::string reason_;
};

// A TCP port of the loopback that nothing listens on right now.
int free_loopback_port();
// A TCP socket listening on 127.0.0.1 at *port (0: a port the system
// picks, written back into *port); -1 when it cannot be made.
int listen_loopback(int *port);
// The body of an HTTP GET of path from 127.0.0.1:port (HTTP/1.0, the
// connection closed by the server), "" when it failed within seconds.
std::string http_get(int port, const std::string &path, double seconds = 5);

// Publishes one QoS 1 message with mosquitto_pub and waits for its
// acknowledgement: whether it came within seconds.
bool publish_acknowledged(int port, const std::string &topic, const std::string &payload,
                          double seconds);

// One message that a client received.
struct Received_mqtt {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// An MQTT client on its own network thread; what it receives is kept.
class Client {
public:
    Client(int port, const std::vector<std::string> &filters);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const;
    void publish(const std::string &topic, const std::string &payload, bool retain = false);
    // Everything received so far.
    std::vector<Received_mqtt> messages() const;
    // Waits until one received message satisfies pred, at most seconds;
    // that message.
    std::optional<Received_mqtt> wait_for(const std::function<bool(const Received_mqtt &)> &pred,
                                          double seconds);
    // The number of received messages that satisfy pred.
    std::size_t count(const std::function<bool(const Received_mqtt &)> &pred) const;
    // Messages received so far, and a wait (at most seconds, woken at each
    // arrival) until there are at least n; whether there are.
    std::size_t received() const;
    bool wait_received(std::size_t n, double seconds);
    // Forgets what was received (received() goes on counting).
    void clear();

private:
    mosquitto *mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Received_mqtt> got_;
    std::size_t received_ = 0;
    bool connected_ = false;
    std::vector<std::string> filters_;
};

// A child process with its stdout and stderr in files of a scratch directory.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const;
    // SIGTERM and the exit status (-1 when it did not exit by itself).
    int stop();
    // Waits at most seconds for it to end by itself: its exit status, or -1
    // (still running, or killed by a signal).
    int wait(double seconds);
    std::string out() const;
    std::string err() const;
    // Resident memory in KiB, from /proc.
    long rss_kib() const;
    // The largest resident set it had so far (VmHWM), in KiB.
    long peak_rss_kib() const;

private:
    pid_t pid_ = -1;
    std::string out_;
    std::string err_;
};

} // namespace zorv_test
