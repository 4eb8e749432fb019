// SPDX-License-Identifier: MIT
// discover.hpp - finding the devices of a bus with the is-alive query.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "zorv.hpp"

namespace zorvtool {

// One device that answered, as far as its messages told.
struct Found {
    std::string address;
    std::string type;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> version;
    time_t expires = 0;     // from its alive notification; 0: none given
    bool described = false; // its getDescription reply came
};

// Asks the bus which devices (of types, or all when empty) are alive,
// repeating the query and the description requests within wait seconds;
// only messages that me accepts count. Sorted by address.
std::vector<Found> discover(const zorv::Bus &bus, const zorv::Device &me,
                            const std::vector<std::string> &types, double wait, StopSignals &stop,
                            bool verbose);

// Prints the devices as a table, or as one JSON array.
void print_found(const std::vector<Found> &found, bool json);

// The discover subcommand.
void register_discover(CLI::App &app, int &status);

} // namespace zorvtool
