// SPDX-License-Identifier: MIT
// bridge.hpp - the bridge subcommand: the bus on an MQTT broker, and the
// buses of several sites federated through one.
#pragma once

#include "common.hpp"

namespace zorvtool {

void register_bridge(CLI::App &app, int &status);

} // namespace zorvtool
