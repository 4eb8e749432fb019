// SPDX-License-Identifier: MIT
// devices.hpp - what the bridge knows of each device it hears: the
// state behind the retained PREFIX/device/<addr> objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
    bool online = true;
    zorv::Json description; // the body of its getDescription reply, or empty
    int asked = 0;          // getDescription requests sent since it (re)appeared
    double asked_at = 0;    // monotonic time of the last one
    uint32_t cipher = 0;    // the cipher of its last message: it is asked in it
    // A digest of the Home Assistant configurations published this session
    // (0: none): one value per device, whatever number of descriptions it
    // went through.
    std::size_t ha_sent = 0;
    // The times of its timers among the table's deadlines, the table's own:
    // when it goes offline, when it was last heard and when it counts as
    // stale, as far as the heaps know.
    struct Timers {
        double expiry = kUnarmed;
        double heard = kUnarmed;
        double stale = kUnarmed;
    } timers;
};

// The devices heard, at most capacity of them. A new device always finds
// room: when the table is full, the device heard longest ago among those
// gone (offline) makes it; failing one, the one heard longest ago among
// those silent for longer than their alive timeout, that timeout capped
// at eviction_cap seconds whatever a datagram claims (a burst of made-up
// sources that claim ten years and go quiet holds no place past the cap);
// failing that, the device heard longest ago. The orders of the online
// devices are heaps of deadlines, so that a message of a device already
// known costs no more with a hundred thousand devices than with a
// thousand: its times only move later, and a time that moves later is
// looked at only when it comes up. The devices themselves are hashed by
// address, in no order.
class DeviceTable {
public:
    // By address, found from a view of one as well: a message's source is
    // looked up without a copy.
    struct AddressHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view a) const
        {
            return std::hash<std::string_view>{}(a);
        }
    };
    using Devices = std::unordered_map<std::string, DeviceState, AddressHash, std::equal_to<>>;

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
    Heard heard(std::string_view address, std::string_view type, const Peer &sender, double now,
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

    const Devices &all() const { return devices_; }
    Devices &all_mutable() { return devices_; }
    std::size_t size() const { return devices_.size(); }
    // Those online of them.
    std::size_t online() const { return online_; }

private:
    // The device that makes room in a full table.
    Devices::iterator victim(double now);
    // When a device silent since its last message counts as stale for
    // eviction: its timeout (or the default) capped.
    double stale_at(const DeviceState &d) const;
    // Sets the timers of an online device for its times.
    void arm(DeviceState &d);
    // A device's state changes, with the orders that hold it.
    void go_offline(DeviceState &d);
    void go_online(DeviceState &d);
    void erase(Devices::iterator it);

    std::size_t capacity_;
    double default_timeout_;
    double eviction_cap_;
    Devices devices_;
    std::size_t online_ = 0;
    // Offline devices by last heard; the addresses point into devices_'
    // keys, whose nodes stay put. It changes only when a device goes
    // offline, comes back or goes.
    std::set<std::pair<double, const std::string *>> offline_;
    // Online devices by last heard, by stale_at and by expires.
    Deadlines<std::string> heard_;
    Deadlines<std::string> stale_;
    Deadlines<std::string> expiries_;
};

// The retained object of a device: {"address", "type", "sender",
// "firstHeard", "lastHeard" (epoch seconds), "firstHeardUtc",
// "lastHeardUtc" (ISO 8601), "aliveTimeout", "online", "description"}.
std::string device_object(const DeviceState &d);

// The state that a device object holds (device_object's inverse), nullopt
// when the payload is not one: what a restart reads back from the broker.
std::optional<DeviceState> device_from_object(std::string_view payload);

} // namespace zorvtool
