// SPDX-License-Identifier: MIT
// devices.hpp - what the bridge knows of each device it hears: the
// state behind the retained PREFIX/device/<addr> objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "payloads.hpp"
#include "zorv.hpp"

namespace zorvtool {

struct DeviceState {
    std::string address;
    std::string type;
    Peer sender;
    double first_heard = 0; // wall-clock seconds
    double last_heard = 0;
    int64_t alive_timeout = 0; // seconds its last alive notification gave; 0: none yet
    double expires = 0;        // wall-clock time at which it counts as gone
    bool online = true;
    zorv::Json description; // the body of its getDescription reply, or empty
    int asked = 0;          // getDescription requests sent since it (re)appeared
};

// The devices heard, at most capacity of them.
class DeviceTable {
public:
    // A device that never announced its alive timeout counts as gone
    // default_timeout seconds after it was last heard.
    DeviceTable(std::size_t capacity, double default_timeout)
        : capacity_(capacity), default_timeout_(default_timeout)
    {
    }

    enum class Change { kNone, kAppeared, kReturned, kAlive, kFull };
    struct Heard {
        DeviceState *device = nullptr; // nullptr when the table is full
        Change change = Change::kNone;
    };
    // Records a verified message from address. An alive notification
    // (alive set) gives the timeout in seconds and the time it runs out.
    Heard heard(const std::string &address, const std::string &type, const Peer &sender, double now,
                bool alive, int64_t timeout, double expires);

    // Stores a description; the device, or nullptr when it is not known.
    DeviceState *described(const std::string &address, json_object *body);

    // The devices whose time ran out by now, turned offline.
    std::vector<DeviceState *> expire(double now);

    const std::map<std::string, DeviceState> &all() const { return devices_; }
    std::size_t size() const { return devices_.size(); }

private:
    std::size_t capacity_;
    double default_timeout_;
    std::map<std::string, DeviceState> devices_;
};

// The retained object of a device: {"address", "type", "sender",
// "firstHeard", "lastHeard", "aliveTimeout", "online", "description"}.
std::string device_object(const DeviceState &d);

} // namespace zorvtool
