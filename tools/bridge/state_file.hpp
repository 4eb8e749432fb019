// SPDX-License-Identifier: MIT
// state_file.hpp - the bridge's table of devices kept in a file, for a
// broker from which a restart cannot read back what the last run left
// (RabbitMQ's retained store answers exact topics only, and each node
// keeps its own): one device object a line, as published, read at the
// start as the retained objects are, and written anew every few seconds
// when the table changed, and at the stop. Written to a temporary file
// renamed over the old one, so that a crash leaves the last whole table.
#pragma once

#include <string>
#include <vector>

#include "devices.hpp"

namespace zorvtool {

class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}

    // The devices that the file holds; none when it does not exist, and
    // none with *why set when it cannot be read. Lines that hold no device
    // object are passed over.
    std::vector<DeviceState> read(std::string *why) const;

    // Writes the table the first time, then when its text changed since
    // the last write; false with *why when it could not.
    bool write(const DeviceTable &devices, std::string *why);

    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string last_;
    bool written_ = false;
};

} // namespace zorvtool
