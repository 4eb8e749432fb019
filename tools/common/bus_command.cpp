// SPDX-License-Identifier: MIT
// bus_command.cpp - the set-up that the bus subcommands share.
#include "bus_command.hpp"

#include <string>

#include "validate.hpp"

namespace zorvtool {

// The option keeps a reference to count and writes it during parsing, so count must outlive cmd.
void add_count_option(CLI::App &cmd, std::size_t &count, const char *what)
{
    cmd.add_option("-n,--count", count,
                   std::string("Stop after this many ") + what + " (0: no limit)")
        ->type_name("N")
        ->check(validator(count_problem));
}

void add_limits(CLI::App &cmd, Limits &limits, const char *what)
{
    add_count_option(cmd, limits.count, what);
    // The range runs from 0 to one week (7 * 86400 = 604800).
    cmd.add_option("--for", limits.seconds, "Stop after this many seconds (0: no limit)")
        ->type_name("SECONDS")
        ->check(number_validator(0, 604800, "seconds"));
}

// stop is missing from the initialiser list but is still built before bus, because members are
// built in the order they are declared. With keyed false the join gets nullopt, even when sec
// holds a key.
BusSession::BusSession(const BusOptions &options, const Security &sec, Joining joining)
    : bus(join_bus(options, joining.keyed ? sec.key : std::nullopt))
{
    if (joining.announced)
        tell_bus(options, sec);
}

} // namespace zorvtool
