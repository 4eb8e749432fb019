// SPDX-License-Identifier: MIT
// host_network.hpp - what the host's network says about a multicast path:
// an interface's flags and MTU, the route that a group takes, reverse-path
// filtering, whether this is a container, and how much one datagram holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/socket.h>

namespace zorvtool {

struct InterfaceState {
    std::string name;
    unsigned index = 0;
    bool up = false;        // IFF_UP: brought up by the administrator
    bool running = false;   // IFF_RUNNING: carrier
    bool multicast = false; // IFF_MULTICAST
    bool loopback = false;  // IFF_LOOPBACK
    int mtu = 0;
};

// The state of the interface of that name; nullopt when there is none.
std::optional<InterfaceState> interface_state(const std::string &name);
// Brings the interface up with the MULTICAST flag; false with *error set
// when it cannot.
bool bring_up_multicast(const std::string &name, std::string *error);
// The name of interface index; "" when there is none.
std::string interface_name(unsigned index);

// A numeric group address with its family; nullopt for anything else.
struct GroupAddress {
    sockaddr_storage addr{};
    int family = 0;
    std::string text;
};
std::optional<GroupAddress> parse_group(const std::string &group);

// The interface that the kernel's routing sends group through (with
// RTM_GETROUTE); *error is the system's reason when there is no route.
std::optional<unsigned> route_interface(const GroupAddress &group, std::string *error);

// net.ipv4.conf: the reverse-path filter that applies on the interface,
// the larger of "all" and its own (0 off, 1 strict, 2 loose); nullopt
// when it cannot be read.
std::optional<int> rp_filter(const std::string &iface);

// "Docker", "Podman", "Kubernetes", "LXC", "WSL" or "" when the process
// seems to run on a host of its own.
std::string container_kind();

// The IP and UDP headers of one datagram of the family.
std::size_t datagram_headers(int family);
// The largest UDP payload of one datagram that needs no fragment on a
// link of that MTU, and the largest that any datagram holds.
std::size_t unfragmented_payload(int mtu, int family);
std::size_t largest_payload(int family);

} // namespace zorvtool
