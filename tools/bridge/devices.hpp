// SPDX-License-Identifier: MIT
// devices.hpp - what the bridge knows of each device it hears: the
// state behind the retained PREFIX/device/<addr> objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "deadlines.hpp"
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
    double expiry = kUnarmed;  // the time of its timer among the table's deadlines
    bool online = true;
    zorv::Json description; // the body of its getDescription reply, or empty
    int asked = 0;          // getDescription requests sent since it (re)appeared
    double asked_at = 0;    // monotonic time of the last one
    uint32_t cipher = 0;    // the cipher of its last message: it is asked in it
    // A digest of the Home Assistant configurations published this session
    // (0: none): one value per device, whatever number of descriptions it
    // went through.
    std::size_t ha_sent = 0;
};

// The devices heard, at most capacity of them. A new device always finds
// room: when the table is full, the device heard longest ago among those
// gone (offline) makes it; failing one, the one heard longest ago among
// those silent for longer than their alive timeout, that timeout capped
// at eviction_cap seconds whatever a datagram claims (a burst of made-up
// sources that claim ten years and go quiet holds no place past the cap);
// failing that, the device heard longest ago.
class DeviceTable {
public:
    // A device that never announced its alive timeout counts as gone
    // default_timeout seconds after it was last heard.
    DeviceTable(std::size_t capacity, double default_timeout, double eviction_cap);
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    enum class Change { kNone, kAppeared, kReturned, kAlive };
    struct Heard {
        DeviceState *device = nullptr;
        Change change = Change::kNone;
        std::string evicted; // the address of the device that made room, if one did
    };
    // Records a verified message from address. An alive notification
    // (alive set) gives the timeout in seconds and the time it runs out.
    // Never fails: a full table makes room.
    Heard heard(const std::string &address, const std::string &type, const Peer &sender, double now,
                bool alive, int64_t timeout, double expires);

    // Stores a description; the device, or nullptr when it is not known.
    DeviceState *described(const std::string &address, json_object *body);

    // Takes back a device from the object that an earlier run left on the
    // broker, so that a restart goes on as if the bridge had never stopped:
    // one not in the table comes in as the object says, and its time runs
    // out from when it was last heard; one heard since keeps what was heard,
    // with the earlier first hearing and the description, if it had none.
    // Nothing when the table is full.
    enum class Restored { kNone, kAdded, kMerged };
    Restored restore(DeviceState d);

    // The devices whose time ran out by now, turned offline, the earliest
    // first: taken from the deadlines, not from a walk over the table.
    std::vector<DeviceState *> expire(double now);
    // Removes the devices offline and last heard longer than after seconds
    // before now; their addresses.
    std::vector<std::string> forget(double now, double after);

    const std::map<std::string, DeviceState> &all() const { return devices_; }
    std::map<std::string, DeviceState> &all_mutable() { return devices_; }
    std::size_t size() const { return devices_.size(); }
    // Those online of them.
    std::size_t online() const { return heard_.size(); }

private:
    using Index = std::set<std::pair<double, const std::string *>>;
    // The device that makes room in a full table.
    std::map<std::string, DeviceState>::iterator victim(double now);
    // When a device silent since its last message counts as stale for
    // eviction: its timeout (or the default) capped.
    double stale_at(const DeviceState &d) const;
    // Takes a device out of the indexes, or puts it in by its state.
    void unindex(const DeviceState &d);
    void index(const DeviceState &d);
    // Sets the timer of an online device for the time it runs out.
    void arm(DeviceState &d);

    std::size_t capacity_;
    double default_timeout_;
    double eviction_cap_;
    std::map<std::string, DeviceState> devices_;
    // The addresses point into devices_' keys, whose nodes stay put.
    Index offline_;                   // offline devices, by last heard
    Index heard_;                     // online devices, by last heard
    Index stale_;                     // online devices, by stale_at
    Deadlines<std::string> expiries_; // online devices, by expires
};

// The retained object of a device: {"address", "type", "sender",
// "firstHeard", "lastHeard" (epoch seconds), "firstHeardUtc",
// "lastHeardUtc" (ISO 8601), "aliveTimeout", "online", "description"}.
std::string device_object(const DeviceState &d);

// The state that a device object holds (device_object's inverse), nullopt
// when the payload is not one: what a restart reads back from the broker.
std::optional<DeviceState> device_from_object(std::string_view payload);

// Epoch seconds as ISO 8601 in UTC with milliseconds: 2026-12-21T04:17:38.123Z.
std::string iso_time(double t);

} // namespace zorvtool
