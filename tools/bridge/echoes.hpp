// SPDX-License-Identifier: MIT
// echoes.hpp - what the bus of a federating bridge has carried lately, so
// that two federating bridges of different sites on one bus do not send
// each other's messages round for ever. Each reads on the bus what the
// other sends there from the broker, from a socket that is not its own,
// and would publish it again as its own site's, for the other to send
// again: a message is therefore known by what it says, whichever way it
// came, and a bridge neither sends on its bus what the bus has carried
// within the window nor publishes what another sender put back on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json-c/json.h>

namespace zorvtool {

class BusEchoes {
public:
    // Messages are remembered for window seconds, at most capacity of them
    // (the oldest go first past that).
    BusEchoes(double window, std::size_t capacity) : window_(window), capacity_(capacity) {}

    // What tells one message from another: its source, type, action,
    // targets and body, the body as json-c writes its tree, so that a
    // message read on the bus and the same message taken from the broker
    // (written again by the bridge that put it there) are one.
    static uint64_t key(std::string_view source, std::string_view msgType, std::string_view action,
                        const std::vector<std::string> &targets, json_object *body);

    // A message read on the bus from sender ("ADDRESS:PORT"; the bridge's
    // own sends too, read back): whether it is an echo, the same message
    // carried within the window from another sender first. A message that
    // its sender repeats is not. Remembered either way, with its first
    // sender.
    bool heard(uint64_t key, std::string_view sender, double now);

    // A message of another site, whose bridge read it from sender: whether
    // this bus carried it first from that same sender within the window,
    // so that it was heard here (then it is not to be sent again). A
    // message that the bridge itself sent on the bus before does not
    // count: another site's repeats of it go on.
    bool carried(uint64_t key, std::string_view sender, double now);

    std::size_t size() const { return seen_.size(); }

private:
    struct Seen {
        std::string sender;
        double at = 0;
    };
    void remember(uint64_t key, std::string_view sender, double now);
    void expire(double now);

    double window_;
    std::size_t capacity_;
    std::unordered_map<uint64_t, Seen> seen_;
    // Each remembering's time and key, oldest first; one whose key was
    // remembered again since is passed over.
    std::deque<std::pair<double, uint64_t>> order_;
};

} // namespace zorvtool
