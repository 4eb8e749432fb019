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

// Serves device on bus until a stop signal: announces it at once and every
// alive period, answers the standard requests and the is-alive queries
// that concern it. Each action is logged on stderr when log_actions is set.
// Never ends on a bad datagram.
void serve_device(const zorv::Bus &bus, const zorv::Device &device, StopSignals &stop,
                  bool log_actions, bool verbose);

// The device subcommand.
void register_device(CLI::App &app, int &status);

} // namespace zorvtool
