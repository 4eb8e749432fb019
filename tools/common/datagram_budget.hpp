// SPDX-License-Identifier: MIT
// datagram_budget.hpp - whether a message fits one datagram on the link
// that the bus uses: one that needs IP fragments is lost with any one of
// them, and one beyond what a datagram holds cannot be sent at all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "options.hpp"
#include "zorv.hpp"

namespace zorvtool {

// The size in bytes of the datagram that the library writes for this
// message (to within the digits of its time stamp).
std::size_t message_size(const zorv::Device &from, const std::string &msgType,
                         const std::string &action, json_object *body,
                         const std::vector<std::string> &targets, bool signed_message);

// The body of the device's getDescription reply, its largest message.
zorv::Json description_body(const zorv::Device &device);

// Checks size against the MTU of the interface that the bus uses (-i, or
// the route's): a warning when the message needs IP fragments (what the
// library refuses, beyond what any datagram holds, it refuses with the
// sizes). what names the message ("the message", "the description reply").
void check_datagram_budget(const BusOptions &options, std::size_t size, const std::string &what);

} // namespace zorvtool
