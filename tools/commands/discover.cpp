// SPDX-License-Identifier: MIT
// discover.cpp - the discover subcommand: the discovery of the bus
// (discovery.hpp), its table or JSON, and an exit status that says whether
// every device heard was described.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bus_command.hpp"
#include "discovery.hpp"
#include "refusals.hpp"
#include "subcommands.hpp"
#include "validate.hpp"

namespace zorvtool {

namespace {

struct Args {
    BusOptions bus;
    std::string types;
    double wait = 2;
    bool json = false;
    std::string as;
    std::size_t expect = 0;
    bool in_steps = false;
};

void add_discover_options(CLI::App &cmd, Args &args)
{
    cmd.add_option("-t,--types", args.types,
                   "Comma list of device types to ask for (prefix.any, any.any match many)")
        ->type_name("LIST")
        ->check(validator(devtype_list_problem));
    cmd.add_option("-w,--wait", args.wait, "Most seconds to wait for answers (0-3600)")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(number_validator(0, 3600, "seconds"));
    cmd.add_flag("-j,--json", args.json, "Print one JSON array instead of a table");
    cmd.add_option("--as", args.as, "Own address (default: a random one)")
        ->type_name("ADDRESS")
        ->check(validator(address_problem));
    cmd.add_option("--expect", args.expect,
                   "Done once this many devices are described; exit with status 1 when fewer "
                   "are")
        ->type_name("N")
        ->check(validator(count_problem));
    cmd.add_flag("--in-steps", args.in_steps,
                 "Ask as before 0.3: the plain query repeated for the whole wait (to compare)");
}

// A receive queue for the answers of expect devices, so that a fleet that
// answers faster than the asker reads is held, not dropped; says so when
// the system's limit keeps it smaller.
void size_queue_for(int fd, std::size_t expect, bool quiet)
{
    std::size_t want = expect * kReceiveQueuePerDevice;
    std::size_t got = size_receive_queue(fd, want);
    if (got < want && !quiet)
        say("note: the receive queue holds " + std::to_string(got >> 10) + " KiB, not the " +
            std::to_string(want >> 10) + " KiB that " + std::to_string(expect) +
            " devices may answer with: net.core.rmem_max limits it (sysctl -w "
            "net.core.rmem_max=" +
            std::to_string(want) + ")");
}

int run_discover(const Args &args)
{
    Security sec = resolve_security(args.bus);
    zorv::Device me = tool_device(args.as, "zorv.tool", sec, sec.send_cipher);
    // With a key and no --cipher, ask both ways: a device that takes
    // signed queries only and one that takes unsigned ones only both
    // answer, and the table shows how each did.
    std::optional<zorv::Device> unsigned_me;
    std::vector<const zorv::Device *> askers = {&me};
    if (sec.key && !sec.cipher_given) {
        unsigned_me.emplace(
            tool_device(std::string(me.addr()), "zorv.tool", sec, Zorv_CIPHER_NONE));
        askers.push_back(&*unsigned_me);
    }
    BusSession session(args.bus, sec);
    // Without --expect, room for a large fleet all the same: the queue
    // takes memory only while answers wait in it, and an answer dropped
    // costs the bus a repeat in a later round. Within the system's limit
    // only, in silence: nothing says that the fleet is that large.
    if (args.expect > 0)
        size_queue_for(session.bus.fd(), args.expect, args.bus.quiet);
    else
        size_receive_queue(session.bus.fd(), kUnexpectedFleet * kReceiveQueuePerDevice);
    DiscoveryNotes notes{args.bus.verbose, !args.bus.quiet && isatty(STDERR_FILENO) != 0};
    Discovered result = discover(session.bus, askers, split_list(args.types), args.wait,
                                 session.stop, notes, DiscoveryRules{args.expect, args.in_steps});
    print_found(result.found, args.json);
    std::fflush(stdout);
    if (!result.refused.empty() && !args.bus.quiet)
        say(refused_text(result.refused) + (args.bus.verbose ? "" : "; --verbose names them"));
    if (!result.left_out.empty() && !args.bus.quiet)
        say(result.left_out);
    std::size_t described = 0;
    for (const Found &f : result.found)
        described += f.described ? 1 : 0;
    int status = 0;
    // A device heard and not described is a result that is not whole:
    // never an exit of 0 in silence.
    if (described < result.found.size()) {
        say(std::to_string(result.found.size() - described) + " of the " +
            std::to_string(result.found.size()) +
            " devices heard did not describe themselves within the wait");
        status = kRuntimeStatus;
    }
    if (described < args.expect) {
        say("described " + std::to_string(described) + " devices, fewer than the " +
            std::to_string(args.expect) + " expected");
        status = kRuntimeStatus;
    }
    return status;
}

} // namespace

void register_discover(CLI::App &app, int &status)
{
    add_bus_command<Args>(
        app, status,
        {"discover", "List the devices that answer the is-alive query", kAllBusOptions},
        add_discover_options, run_discover);
}

} // namespace zorvtool
