// SPDX-License-Identifier: MIT
// harness.hpp - what the bridge tests add to the broker, client and
// child processes of mqtt_support.hpp: scratch files, and a raw member that
// counts what reaches a bus.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/types.h>

#include "mqtt_support.hpp"
#include "zorv.h"
#include "zorv.hpp"

namespace zorv_test {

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

// The configuration of `zorv device`: its address, type, alive period,
// vendor and a product id made from the address, with extra members.
std::string device_config(const std::string &addr, const std::string &type, int alive,
                          const std::string &vendor, const std::string &extra = "");

// A member of a JSON object, nullptr when absent.
json_object *get(json_object *o, const char *key);

// An integer counter of a bridge's summary.
int64_t counter(const zorv::Json &summary, const char *key);

// Stops a bridge; its summary of counters.
zorv::Json stop_bridge_of(Child &b);

// Waits (at most 10 s) until the bus has carried an alive notification of
// each of addrs.
bool announced(Listener &bus, std::initializer_list<const char *> addrs);

// What `tool discover --json --wait 3` prints on a bus.
std::string discover_on(const std::string &tool, const char *group, const char *port,
                        const std::vector<std::string> &extra);

// Whether the process pid has read every datagram that reached its UDP
// sockets (each receive queue empty).
bool read_all(pid_t pid);

// Sends the datagrams to the bus of raw (a member with loop-back on) in
// batches, and after each waits, at most 10 s, until raw's own copy of the
// batch's last one is back, so that every member of the bus was handed the
// batch, and reader has read it: a burst as fast as reader takes it, of
// which no socket buffer drops anything. Whether every wait ended in time.
bool send_paced(const Zorv_businfo_t &raw, const std::vector<std::string> &datagrams,
                std::size_t batch, pid_t reader);

// An unsigned notification as a raw datagram, from source, stamped with
// timestamp (by default now).
std::string raw_notify(const std::string &source, const std::string &action,
                       const std::string &body, time_t timestamp = std::time(nullptr));
// An alive notification of a source gone timeout seconds after timestamp.
std::string raw_alive(const std::string &source, int timeout,
                      time_t timestamp = std::time(nullptr));

// A member string of a JSON object ("" when absent).
std::string member_string(json_object *obj, const char *key);
// Parses a payload; an empty handle when it is not JSON.
zorv::Json parse(const std::string &text);

} // namespace zorv_test
