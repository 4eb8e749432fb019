// SPDX-License-Identifier: MIT
// device.hpp - a simulated device: announces itself and answers queries.
#pragma once

#include "common.hpp"
#include "config.hpp"
#include "options.hpp"
#include "zorv.hpp"

namespace zorvtool {

// The device record of a configuration, its cipher settings merged: the
// file's win over the defaults, given options over the file.
zorv::Device configured_device(const DeviceFile &file, const Security &sec);

// What serve_device says on stderr.
struct DeviceLog {
    bool actions = true;   // each announcement and reply
    bool refusals = false; // each datagram refused or not for it, named
    bool legacy = false;   // answers and stops as devices before 0.3 do
};

// Serves device on bus until a stop signal: announces it at once and every
// alive period, answers the standard requests and the is-alive queries
// that concern it (spread over the query's window, and not at all when the
// asker lists it as known), and says goodbye when it stops. On a signed bus a replayed request gets
// no second answer. Never ends on a bad datagram; counts the refused ones and says how many when it
// stops.
void serve_device(const zorv::Bus &bus, const zorv::Device &device, StopSignals &stop,
                  DeviceLog log);
// The same for several devices on one socket, as a gateway serves them.
void serve_devices(const zorv::Bus &bus, const std::vector<const zorv::Device *> &devices,
                   StopSignals &stop, DeviceLog log);

} // namespace zorvtool
