// SPDX-License-Identifier: MIT
// firewall.hpp - the rules of nftables and iptables that drop or reject a
// UDP port, read from `nft -j list ruleset` and `iptables-save`.
#pragma once

#include <string>
#include <vector>

namespace zorvtool {

// A rule that drops the port: its text, and what it drops when that is more
// than the port ("all UDP", "all input"; empty for a rule of the port).
struct FirewallDrop {
    std::string rule;
    std::string scope;
};

struct FirewallReport {
    std::string tool;                // "nftables", "iptables", "ip6tables"
    bool read = false;               // the rules could be read
    std::string why_not;             // why they could not
    std::vector<FirewallDrop> drops; // each rule that drops the port
    std::vector<std::string> notes;  // e.g. an input chain whose policy drops
};

FirewallReport nft_rules_for(int port);
// iptables (ipv6 false) or ip6tables (true).
FirewallReport iptables_rules_for(int port, bool ipv6);

// The rules of one `nft -j list ruleset` output that drop or reject UDP
// port (those of the port, and those of an input, prerouting or output
// chain that drop all UDP or everything, whatever the interface), and the
// input chains whose policy drops; for tests too.
FirewallReport nft_rules_in(const std::string &json, int port);
// The same for one `iptables-save` output, the chains INPUT, OUTPUT and
// PREROUTING counting for the rules that name no port.
FirewallReport iptables_rules_in(const std::string &saved, int port, const std::string &tool);

} // namespace zorvtool
