// SPDX-License-Identifier: MIT
// devices.cpp - the devices heard on the bus and their objects.
#include "devices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common.hpp"
#include "validate.hpp"
#include "wire_text.hpp"

namespace zorvtool {

// Keeps a bounded table of devices by address and turns single devices into JSON and back. heard()
// adds or refreshes a device and arms its timers, expire() turns devices offline when their time
// runs out, and forget() later removes them; restore() puts back devices parsed by
// device_from_object(). An online device is ordered by the three deadline heaps and counted in
// online_, an offline one sits in offline_ instead, and changes of state must keep these in step.
// Entries of offline_ are keyed by last_heard, so that time must not change while a device is in
// the set.
DeviceTable::DeviceTable(std::size_t capacity, double default_timeout, double eviction_cap)
    : capacity_(capacity), default_timeout_(default_timeout), eviction_cap_(eviction_cap),
      heard_([this](const std::string &address) -> double * {
          // The slot is looked up by address each time, so a heap entry left behind by an erased
          // device finds nullptr and not a dangling timer.
          auto it = devices_.find(address);
          return it == devices_.end() ? nullptr : &it->second.timers.heard;
      }),
      stale_([this](const std::string &address) -> double * {
          auto it = devices_.find(address);
          return it == devices_.end() ? nullptr : &it->second.timers.stale;
      }),
      expiries_([this](const std::string &address) -> double * {
          auto it = devices_.find(address);
          return it == devices_.end() ? nullptr : &it->second.timers.expiry;
      })
{
}

// With a default of 300 and a cap of 3600, a device last heard at 1000 is stale at 1300 if it gave
// no timeout, and at 4600 if it claimed 10000.
double DeviceTable::stale_at(const DeviceState &d) const
{
    double timeout = d.alive_timeout > 0 ? static_cast<double>(d.alive_timeout) : default_timeout_;
    return d.last_heard + std::min(timeout, eviction_cap_);
}

void DeviceTable::arm(DeviceState &d)
{
    heard_.arm(d.address, d.last_heard, d.timers.heard);
    stale_.arm(d.address, stale_at(d), d.timers.stale);
    if (d.expires > 0)
        expiries_.arm(d.address, d.expires, d.timers.expiry);
}

void DeviceTable::go_offline(DeviceState &d)
{
    d.online = false;
    // Its timers are passed over from now on; it is armed again when it
    // comes back.
    d.timers = {};
    // The set holds the address of the map's own key, not of d.address, since go_online() and
    // erase() must build the identical pair to find the entry again.
    offline_.insert({d.last_heard, &devices_.find(d.address)->first});
    --online_;
}

void DeviceTable::go_online(DeviceState &d)
{
    // Must run before last_heard is updated, or the pair no longer matches and the old entry stays
    // in the set.
    offline_.erase({d.last_heard, &devices_.find(d.address)->first});
    d.online = true;
    ++online_;
}

// The offline_ entry goes first because it points at the key that devices_.erase() frees. Heap
// entries are not removed here; their lookup fails from then on.
void DeviceTable::erase(Devices::iterator it)
{
    if (it->second.online)
        --online_;
    else
        offline_.erase({it->second.last_heard, &it->first});
    devices_.erase(it);
}

// Needs a table that is not empty, as the last resort is begin(). The set's first entry is the
// offline device heard longest ago.
DeviceTable::Devices::iterator DeviceTable::victim(double now)
{
    if (!offline_.empty())
        return devices_.find(*offline_.begin()->second);
    // Gives the heap the device's present time, which may be later than the one it was armed with.
    auto stale_of = [this](const std::string &a) { return stale_at(devices_.find(a)->second); };
    if (auto key = stale_.earliest(stale_of); key && stale_of(*key) <= now)
        return devices_.find(*key);
    auto heard_of = [this](const std::string &a) { return devices_.find(a)->second.last_heard; };
    if (auto key = heard_.earliest(heard_of))
        return devices_.find(*key);
    return devices_.begin();
}

DeviceTable::Heard DeviceTable::heard(std::string_view address, std::string_view type,
                                      const Peer &sender, double now, bool alive, int64_t timeout,
                                      double expires)
{
    auto it = devices_.find(address);
    Heard h;
    if (it == devices_.end()) {
        // The check for an empty table protects victim() when capacity_ is 0; the table then still
        // holds one device.
        if (devices_.size() >= capacity_ && !devices_.empty()) {
            auto gone = victim(now);
            // Copied before erase() destroys the key.
            h.evicted = gone->first;
            erase(gone);
        }
        it = devices_.emplace(std::string(address), DeviceState{}).first;
        it->second.address = it->first;
        it->second.first_heard = now;
        // A new DeviceState is online by default and was never in offline_, so it is counted here
        // and not through go_online().
        ++online_;
        h.change = Change::kAppeared;
    } else if (!it->second.online) {
        // Comes before last_heard is set below, because the offline_ entry is found by the old
        // value.
        go_online(it->second);
        it->second.asked = 0;
        h.change = Change::kReturned;
    } else if (alive) {
        // Reported only for a device already online: a first or returning alive message gives
        // kAppeared or kReturned.
        h.change = Change::kAlive;
    }
    DeviceState &d = it->second;
    d.type = type;
    d.sender = sender;
    d.last_heard = now;
    if (alive) {
        d.alive_timeout = timeout;
        // Once a device has announced a timeout, its other messages move last_heard but not
        // expires. Without one, each message extends it: with a default of 300, messages at 1000
        // and 1200 give 1300, then 1500.
        d.expires = expires;
    } else if (d.alive_timeout == 0) {
        d.expires = now + default_timeout_;
    }
    arm(d);
    // The pointer stays good while other devices come and go, since map nodes do not move; it ends
    // when this device is erased.
    h.device = &d;
    return h;
}

// Replaces an earlier description and leaves last_heard and the timers alone.
DeviceState *DeviceTable::described(const std::string &address, json_object *body)
{
    auto it = devices_.find(address);
    if (it == devices_.end())
        return nullptr;
    it->second.description = zorv::Json::share(body);
    return &it->second;
}

DeviceTable::Restored DeviceTable::restore(DeviceState d)
{
    auto it = devices_.find(d.address);
    if (it != devices_.end()) {
        DeviceState &now = it->second;
        bool merged = false;
        // With 500 in the table and 100 in the object, 100 is kept; 0 means unknown and is
        // ignored.
        if (d.first_heard > 0 && d.first_heard < now.first_heard) {
            now.first_heard = d.first_heard;
            merged = true;
        }
        if (!now.description && d.description) {
            now.description = std::move(d.description);
            merged = true;
        }
        return merged ? Restored::kMerged : Restored::kNone;
    }
    // Unlike heard(), a restored device never evicts another.
    if (devices_.size() >= capacity_)
        return Restored::kNone;
    // The object carries no expiry, so it is worked out again: last heard at 1000 with a timeout
    // of 60 gives 1060, and if that has passed, the next expire() turns the device offline.
    if (d.online)
        d.expires = d.last_heard +
                    (d.alive_timeout > 0 ? static_cast<double>(d.alive_timeout) : default_timeout_);
    // A separate copy, because the key and the moved state each need the address.
    std::string address = d.address;
    DeviceState &added = devices_.emplace(std::move(address), std::move(d)).first->second;
    added.timers = {};
    if (added.online) {
        ++online_;
        arm(added);
    } else {
        offline_.insert({added.last_heard, &devices_.find(added.address)->first});
    }
    return Restored::kAdded;
}

std::vector<DeviceState *> DeviceTable::expire(double now)
{
    std::vector<DeviceState *> gone;
    while (auto address = expiries_.next(now)) {
        DeviceState &d = devices_.find(*address)->second;
        if (!d.online)
            continue;
        // Heard since its timer was set: its time runs out later.
        if (d.expires > now) {
            // An entry set for 1300 comes up then, but a message at 1200 moved expires to 1500, so
            // it is armed again for 1500.
            expiries_.arm(d.address, d.expires, d.timers.expiry);
            continue;
        }
        go_offline(d);
        // The device stays in the table, so the pointer holds until it is evicted or forgotten.
        gone.push_back(&d);
    }
    return gone;
}

std::vector<std::string> DeviceTable::forget(double now, double after)
{
    std::vector<std::string> gone;
    // The oldest come first, so the loop can stop at the first one too recent. With after at 100,
    // a device last heard at 1000 goes from 1100 on.
    while (!offline_.empty() && offline_.begin()->first + after <= now) {
        auto it = devices_.find(*offline_.begin()->second);
        gone.push_back(it->first);
        offline_.erase(offline_.begin());
        devices_.erase(it);
    }
    return gone;
}

namespace {

// A number member as seconds, 0 when absent or not a number.
double number_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) ||
        (!json_object_is_type(v, json_type_double) && !json_object_is_type(v, json_type_int)))
        return 0;
    double t = json_object_get_double(v);
    // Negative, infinite and NaN values also become 0, which the caller treats as missing.
    return std::isfinite(t) && t > 0 ? t : 0;
}

std::optional<std::string> string_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string))
        return std::nullopt;
    // Taking the length from json-c keeps a string with an embedded NUL whole.
    return std::string(json_object_get_string(v),
                       static_cast<std::size_t>(json_object_get_string_len(v)));
}

} // namespace

// Address, type, online and lastHeard are required; other members fall back to defaults when
// absent or of the wrong type.
std::optional<DeviceState> device_from_object(std::string_view payload)
{
    // The largest object holds a description that filled a datagram.
    constexpr std::size_t kMaxObject = std::size_t{1} << 18;
    constexpr int kMaxDepth = 32;
    std::string why;
    auto o = parse_bounded(payload, kMaxObject, kMaxDepth, &why);
    if (!o || !json_object_is_type(o->get(), json_type_object))
        return std::nullopt;
    json_object *root = o->get();
    DeviceState d;
    auto address = string_member(root, "address");
    auto type = string_member(root, "type");
    json_object *online = nullptr, *sender = nullptr, *desc = nullptr, *timeout = nullptr;
    if (!address || !address_problem(*address).empty() || !type ||
        !json_object_object_get_ex(root, "online", &online) ||
        !json_object_is_type(online, json_type_boolean))
        return std::nullopt;
    d.address = *address;
    d.type = *type;
    d.online = json_object_get_boolean(online) != 0;
    d.first_heard = number_member(root, "firstHeard");
    d.last_heard = number_member(root, "lastHeard");
    if (d.last_heard == 0)
        return std::nullopt;
    // Keeps first_heard at or before last_heard.
    if (d.first_heard == 0 || d.first_heard > d.last_heard)
        d.first_heard = d.last_heard;
    if (json_object_object_get_ex(root, "sender", &sender)) {
        d.sender.address = string_member(sender, "address").value_or("");
        json_object *port = nullptr;
        if (json_object_object_get_ex(sender, "port", &port) &&
            json_object_is_type(port, json_type_int))
            d.sender.port = json_object_get_int(port);
    }
    // A null, as device_object() writes for no timeout, fails the type check and leaves 0; a
    // negative number is raised to 0.
    if (json_object_object_get_ex(root, "aliveTimeout", &timeout) &&
        json_object_is_type(timeout, json_type_int))
        d.alive_timeout = std::max<int64_t>(0, json_object_get_int64(timeout));
    if (json_object_object_get_ex(root, "description", &desc) &&
        json_object_is_type(desc, json_type_object))
        d.description = zorv::Json::share(desc);
    return d;
}

std::string device_object(const DeviceState &d)
{
    zorv::Json o = zorv::Json::object();
    // release() hands the reference over, as json_object_object_add takes ownership of the value.
    json_object_object_add(o.get(), "address", zorv::Json::string(d.address).release());
    json_object_object_add(o.get(), "type", zorv::Json::string(d.type).release());
    zorv::Json from = zorv::Json::object();
    json_object_object_add(from.get(), "address", zorv::Json::string(d.sender.address).release());
    json_object_object_add(from.get(), "port", json_object_new_int(d.sender.port));
    json_object_object_add(o.get(), "sender", from.release());
    // Three decimals, so a time read back is exact only to the millisecond.
    json_object_object_add(o.get(), "firstHeard", json_decimal(d.first_heard, "%.3f").release());
    json_object_object_add(o.get(), "lastHeard", json_decimal(d.last_heard, "%.3f").release());
    json_object_object_add(o.get(), "firstHeardUtc",
                           zorv::Json::string(iso_time(d.first_heard)).release());
    json_object_object_add(o.get(), "lastHeardUtc",
                           zorv::Json::string(iso_time(d.last_heard)).release());
    // A nullptr value is JSON null in json-c.
    json_object_object_add(o.get(), "aliveTimeout",
                           d.alive_timeout > 0 ? json_object_new_int64(d.alive_timeout) : nullptr);
    json_object_object_add(o.get(), "online", json_object_new_boolean(d.online ? 1 : 0));
    json_object_object_add(o.get(), "description",
                           zorv::Json::share(d.description.get()).release());
    return utf8_json(o.dump(kJsonFlags));
}

} // namespace zorvtool
