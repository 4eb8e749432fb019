// SPDX-License-Identifier: MIT
// discovery.hpp - finding the devices of a bus with the is-alive query.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "zorv.hpp"

namespace zorvtool {

// One device that answered, as far as its messages told.
// What the answers of one device take in an asker's receive queue at most
// (its alive answer and its description, as the system counts a
// datagram): discover --expect asks for this much per device.
inline constexpr std::size_t kReceiveQueuePerDevice = 4096;
// The devices that discover makes room for when it is not told how many
// to expect.
inline constexpr std::size_t kUnexpectedFleet = 8192;

struct Found {
    std::string address;
    std::string type;
    std::string sender; // address:port its answer came from
    std::string cipher; // of its answer
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> version;
    time_t expires = 0;     // from its alive notification; 0: none given
    bool described = false; // its getDescription reply came
};

struct Discovered {
    std::vector<Found> found;                   // sorted by address
    std::map<std::string, std::size_t> refused; // datagrams by reason
    std::string left_out;                       // the unsigned devices left out, or ""
};

// What a discovery says on stderr while it runs.
struct DiscoveryNotes {
    bool verbose = false;  // each request sent, each datagram refused
    bool progress = false; // found so far and time left, on one line
};

// When a discovery ends.
struct DiscoveryRules {
    std::size_t expect = 0; // once this many are described; 0: when a round brings nothing new
    bool in_steps = false;  // as before 0.3: repeated plain queries for the whole wait
};

// Asks the bus which devices (of types, or all when empty) are alive, in
// rounds of the query that list the devices already heard, until a round
// brings nothing new and every device heard is described (or rules say
// otherwise), within wait seconds at most. askers are the tool's device
// records, one per cipher to ask with, all with one address; the first
// decides what is accepted.
Discovered discover(const zorv::Bus &bus, const std::vector<const zorv::Device *> &askers,
                    const std::vector<std::string> &types, double wait, StopSignals &stop,
                    DiscoveryNotes notes, DiscoveryRules rules = {});

// Prints the devices as a table (wire text escaped), or as one JSON array.
void print_found(const std::vector<Found> &found, bool json);

} // namespace zorvtool
