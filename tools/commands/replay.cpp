// SPDX-License-Identifier: MIT
// replay.cpp - the replay subcommand: the datagrams of a pcap file (one of
// record's, or tcpdump's) sent to the bus again with their spacing, scaled
// and capped.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include "bus_command.hpp"
#include "common.hpp"
#include "pcap_file.hpp"
#include "subcommands.hpp"
#include "validate.hpp"

namespace zorvtool {

namespace {

struct Counts {
    std::size_t sent = 0;
    std::size_t other_port = 0;
    std::size_t skipped = 0;
};

// Sleeps until the monotonic time at, or a stop signal; false on a stop.
bool sleep_until(double at, StopSignals &stop)
{
    double left = at - monotonic_now();
    // No descriptor to wait for but the stop signals themselves.
    return left <= 0 || (!wait_readable(stop.fd(), stop, left) && !stop.stopped());
}

// How the gaps of the file are played.
struct Pace {
    double speed;   // gaps divided by this
    double max_gap; // and then cut to at most this many seconds
};

// One pass over the file; false when a stop signal came. Each datagram
// goes out its gap after the one before, scaled and capped: a file may
// hold any times (a frame stamped 68 years after the last, or before it).
bool replay_once(const std::string &path, const zorv::Bus &bus, uint16_t port, Pace pace,
                 StopSignals &stop, Counts &counts)
{
    PcapReader reader(path);
    CapturedDatagram d;
    bool first = true;
    double previous = 0;
    double at = monotonic_now();
    while (reader.next(d)) {
        if (d.dst_port != port) {
            ++counts.other_port;
            continue;
        }
        if (!first)
            at += std::clamp((d.time - previous) / pace.speed, 0.0, pace.max_gap);
        first = false;
        previous = d.time;
        if (!sleep_until(at, stop))
            return false;
        const Zorv_businfo_t *info = bus.info();
        if (sendto(bus.fd(), d.payload.data(), d.payload.size(), 0,
                   reinterpret_cast<const sockaddr *>(&info->addr), info->addrlen) < 0)
            warn(std::string("a datagram was not sent: ") + std::strerror(errno));
        else
            ++counts.sent;
    }
    counts.skipped += reader.skipped();
    return true;
}

} // namespace

void register_replay(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string file;
        double speed = 1;
        double max_gap = 60;
        bool loop = false;
    };
    add_bus_command<Args>(
        app, status,
        {"replay", "Send the datagrams of a pcap file to the bus again, with their spacing",
         kSendOptions},
        [](CLI::App &cmd, Args &args) {
            cmd.add_option("file", args.file, "The pcap file: one of record's, or tcpdump's")
                ->type_name("FILE")
                ->required();
            cmd.add_option("-s,--speed", args.speed,
                           "Play this many times faster (0.01-1000; 2: half the gaps)")
                ->type_name("FACTOR")
                ->capture_default_str()
                ->check(number_validator(0.01, 1000, "a factor"));
            cmd.add_option("--max-gap", args.max_gap,
                           "Wait at most this long between two datagrams, after --speed "
                           "(0-86400; 0: no waits)")
                ->type_name("SECONDS")
                ->capture_default_str()
                ->check(number_validator(0, 86400, "a number of seconds"));
            cmd.add_flag("-l,--loop", args.loop, "Start again at the end, until stopped");
        },
        [](Args &args) {
            Security sec = resolve_security(args.bus);
            // Opened once before the bus, so that a bad file is a usage
            // error before anything else happens.
            {
                PcapReader check(args.file);
            }
            BusSession session(args.bus, sec, {.keyed = false, .announced = true});
            auto port = static_cast<uint16_t>(std::stoi(args.bus.port));
            Counts counts;
            bool going = true;
            do {
                going = replay_once(args.file, session.bus, port, {args.speed, args.max_gap},
                                    session.stop, counts);
            } while (going && args.loop && counts.sent > 0);
            if (chatty(args.bus))
                say("sent " + std::to_string(counts.sent) + " datagrams; " +
                    std::to_string(counts.other_port) + " to other ports and " +
                    std::to_string(counts.skipped) + " other packets left out");
            if (counts.sent == 0 && going)
                runtime_error(args.file + " holds no UDP datagram to port " + args.bus.port);
            return 0;
        });
}

} // namespace zorvtool
