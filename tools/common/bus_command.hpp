// SPDX-License-Identifier: MIT
// bus_command.hpp - the set-up that the bus subcommands share: the record
// of their options, --count and --for, and the bus joined and announced.
#pragma once

#include <cstddef>
#include <memory>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "options.hpp"
#include "settings.hpp"
#include "zorv.hpp"

namespace zorvtool {

// What --help says of a bus subcommand, and which bus options it takes.
struct BusCommand {
    const char *name;
    const char *description;
    unsigned features;
};

// Adds a bus subcommand whose options live in a record of type Args (with
// its BusOptions as the member bus) that lasts as long as the parser.
// add_own(cmd, args) adds the subcommand's own options, which --help lists
// before the bus options of what.features; run(args) is what the
// subcommand does, and its result the exit status.
template <typename Args, typename AddOwn, typename Run>
CLI::App &add_bus_command(CLI::App &app, int &status, const BusCommand &what, AddOwn add_own,
                          Run run)
{
    auto args = std::make_shared<Args>();
    CLI::App *cmd = app.add_subcommand(what.name, what.description);
    add_own(*cmd, *args);
    add_bus_options(*cmd, args->bus, what.features);
    cmd->callback([args, run, cmd, &status] {
        std::vector<SettingSource> sources = apply_settings(*cmd, "");
        if (args->bus.show_config) {
            print_settings(*cmd, sources);
            status = 0;
            return;
        }
        status = run(*args);
    });
    return *cmd;
}

// -n,--count: stop after this many (what: "lines", "replies"...); 0 is no
// limit.
void add_count_option(CLI::App &cmd, std::size_t &count, const char *what);

// --count and --for of a subcommand that follows the bus.
struct Limits {
    std::size_t count = 0; // 0: no limit
    double seconds = 0;    // 0: no limit
    // Whether to go on once done of the counted things have come.
    bool more(std::size_t done) const { return count == 0 || done < count; }
};

// Adds -n,--count (of what) and --for.
void add_limits(CLI::App &cmd, Limits &limits, const char *what);

// How a subcommand joins the bus.
struct Joining {
    bool keyed = true;     // with the key, if any (false: it never verifies)
    bool announced = true; // tell_bus says which bus it is
};

// A subcommand on the bus: the stop signals taken first, so that a signal
// during the join is not lost, then the bus joined and announced.
struct BusSession {
    BusSession(const BusOptions &options, const Security &sec, Joining joining = {});

    StopSignals stop;
    zorv::Bus bus;
};

} // namespace zorvtool
