// SPDX-License-Identifier: MIT
// bridge_harness.hpp - what the bridge tests run against: a real mosquitto
// broker on a free loopback port of the private bus, started and stopped by
// the test; an MQTT client that records what it receives; the zorv tool as
// child processes; a raw member that counts what reaches a bus.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "zorv.hpp"

struct mosquitto;

namespace zorv::test {

// A mosquitto broker with a configuration file of its own, listening on
// 127.0.0.1 only. Stopped (and its files removed) when it goes.
class Broker {
public:
    // Starts it; reason() says why when it could not be started.
    Broker();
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

private:
    mosquitto *mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Received_mqtt> got_;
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
    std::string out() const;
    std::string err() const;
    // Resident memory in KiB, from /proc.
    long rss_kib() const;

private:
    pid_t pid_ = -1;
    std::string out_;
    std::string err_;
};

// A scratch directory, removed with what it holds.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    // Writes a file in it; its path.
    std::string file(const std::string &name, const std::string &content) const;
    const std::string &path() const { return dir_; }

private:
    std::string dir_;
};

// The messages that a raw member of a bus reads, parsed (datagrams that do
// not parse are left out).
class Listener {
public:
    Listener(const char *group, const char *port);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    // Reads what arrived within seconds.
    void drain(double seconds);
    // Messages read so far with this msgType and action (and source, when
    // not empty).
    std::size_t count(const std::string &msgType, const std::string &action,
                      const std::string &source = "") const;
    const std::vector<zorv::Json> &messages() const { return got_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::vector<zorv::Json> got_;
};

// A member string of a JSON object ("" when absent).
std::string member_string(json_object *obj, const char *key);
// Parses a payload; an empty handle when it is not JSON.
zorv::Json parse(const std::string &text);

// Polls cond every 20 ms for at most seconds.
bool eventually(const std::function<bool()> &cond, double seconds);

} // namespace zorv::test
