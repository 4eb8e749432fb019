// SPDX-License-Identifier: MIT
// config.hpp - the JSON configuration file of a simulated device.
#pragma once

#include <string>

#include "zorv.hpp"

namespace zorvtool {

// A device configuration and which of its cipher settings the file gave.
struct DeviceFile {
    zorv::DeviceConfig config;
    bool has_enabled = false;
    bool has_send = false;
    bool has_age = false;
};

// Parses a configuration held in text (read from path, which names it in
// messages). Usage error, with the file, line and reason, when it is not
// valid JSON or not a valid configuration.
DeviceFile parse_device_config(const std::string &text, const std::string &path);

// Reads and parses the file ("-": standard input).
DeviceFile load_device_config(const std::string &path);

} // namespace zorvtool
