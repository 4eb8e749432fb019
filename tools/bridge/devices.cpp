// SPDX-License-Identifier: MIT
// devices.cpp - the devices heard on the bus and their objects.
#include "devices.hpp"

#include <cstdio>

#include "common.hpp"

namespace zorvtool {

namespace {

zorv::Json seconds(double t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", t);
    return zorv::Json::adopt(json_object_new_double_s(t, text));
}

} // namespace

DeviceTable::Heard DeviceTable::heard(const std::string &address, const std::string &type,
                                      const Peer &sender, double now, bool alive, int64_t timeout,
                                      double expires)
{
    auto it = devices_.find(address);
    Heard h;
    if (it == devices_.end()) {
        if (devices_.size() >= capacity_) {
            h.change = Change::kFull;
            return h;
        }
        it = devices_.emplace(address, DeviceState{}).first;
        it->second.address = address;
        it->second.first_heard = now;
        h.change = Change::kAppeared;
    } else if (!it->second.online) {
        h.change = Change::kReturned;
        it->second.online = true;
        it->second.asked = 0;
    } else if (alive) {
        h.change = Change::kAlive;
    }
    DeviceState &d = it->second;
    d.type = type;
    d.sender = sender;
    d.last_heard = now;
    if (alive) {
        d.alive_timeout = timeout;
        d.expires = expires;
    } else if (d.alive_timeout == 0) {
        d.expires = now + default_timeout_;
    }
    h.device = &d;
    return h;
}

DeviceState *DeviceTable::described(const std::string &address, json_object *body)
{
    auto it = devices_.find(address);
    if (it == devices_.end())
        return nullptr;
    it->second.description = zorv::Json::share(body);
    return &it->second;
}

std::vector<DeviceState *> DeviceTable::expire(double now)
{
    std::vector<DeviceState *> gone;
    for (auto &[addr, d] : devices_)
        if (d.online && d.expires > 0 && d.expires <= now) {
            d.online = false;
            gone.push_back(&d);
        }
    return gone;
}

std::string device_object(const DeviceState &d)
{
    zorv::Json o = zorv::Json::object();
    json_object_object_add(o.get(), "address", zorv::Json::string(d.address).release());
    json_object_object_add(o.get(), "type", zorv::Json::string(d.type).release());
    zorv::Json from = zorv::Json::object();
    json_object_object_add(from.get(), "address", zorv::Json::string(d.sender.address).release());
    json_object_object_add(from.get(), "port", json_object_new_int(d.sender.port));
    json_object_object_add(o.get(), "sender", from.release());
    json_object_object_add(o.get(), "firstHeard", seconds(d.first_heard).release());
    json_object_object_add(o.get(), "lastHeard", seconds(d.last_heard).release());
    json_object_object_add(o.get(), "aliveTimeout",
                           d.alive_timeout > 0 ? json_object_new_int64(d.alive_timeout) : nullptr);
    json_object_object_add(o.get(), "online", json_object_new_boolean(d.online ? 1 : 0));
    json_object_object_add(o.get(), "description",
                           zorv::Json::share(d.description.get()).release());
    return o.dump(kJsonFlags);
}

} // namespace zorvtool
