// SPDX-License-Identifier: MIT
// demo.cpp - the demo subcommand: a small bus of simulated devices, one of
// them signed-only, under a fresh random key, and a discovery of it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "common.hpp"
#include "device.hpp"
#include "discover.hpp"
#include "keys.hpp"
#include "options.hpp"

namespace zorvtool {

// Forks one child process per simulated device, waits until each has joined the bus, then runs a
// discovery in the parent and checks that it found and described them all. Key and devices are
// made before the fork, so the children inherit them in memory and nothing has to be passed along.
// A shared pipe carries one byte per joined child, and the discovery must not start before those
// bytes are in, or its first query could be missed. Once children run, the paths out of the
// command stop and reap them first.
void register_demo(CLI::App &app, int &status);

namespace {

struct Simulated {
    const char *type;
    const char *vendor;
    const char *product;
    const char *version;
    // Makes the device both accept and send signed messages only; otherwise it accepts both kinds
    // and sends unsigned.
    bool signed_only;
};

// The signed-only device stays last: the opening message of the command names devices.back() as
// the one that accepts signed messages only.
const Simulated kDevices[] = {
    {"sensor.temp", "Acme", "T-100", "1.2.0", false},
    {"light.dimmer", "Lumen", "D-2", "0.9.1", false},
    {"meter.power", "Watts & Co", "PM-3", "2.0.4", false},
    {"lock.door", "Bolt", "L-7", "3.0.0", true},
};

zorv::Device simulated_device(const Simulated &s)
{
    zorv::DeviceConfig c;
    c.addr = random_address();
    c.devType = s.type;
    c.alivemax = 30;
    c.vendorId = s.vendor;
    c.productId = s.product;
    c.version = s.version;
    c.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    // What is accepted and what is sent are set apart: the sensor takes a signed query yet answers
    // unsigned, while the lock uses the signed cipher both ways.
    c.enabledCiphers =
        s.signed_only ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    c.sendCipher = s.signed_only ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
    return std::move(*zorv::Device::create(std::move(c)));
}

// Runs in a child: joins, tells the parent through ready, serves until
// SIGTERM. Never returns.
[[noreturn]] void run_child(const BusOptions &options, const zorv::Key &key,
                            const zorv::Device &device, StopSignals &stop, int ready, bool verbose)
{
    // Linux then sends this child SIGTERM when its parent dies, so a killed demo leaves no devices
    // running on the bus.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int code = 0;
    try {
        zorv::Bus bus = join_bus(options, key);
        char byte = 1;
        // The byte goes out only after join_bus has returned, so the parent can count it as a
        // device that hears queries.
        if (write(ready, &byte, 1) != 1)
            _exit(1);
        close(ready);
        serve_device(bus, device, stop, verbose, verbose);
    } catch (const Failure &f) {
        std::fprintf(stderr, "zorv demo: %s\n", f.message.c_str());
        code = f.status;
    }
    // _exit skips the exit handlers and destructors inherited from the parent, but it also skips
    // the flushing of stdio, which is therefore done by hand.
    std::fflush(nullptr);
    _exit(code);
}

// All are signalled before the first wait, so they shut down side by side instead of one after
// another. The wait is repeated when a signal interrupts it, so that no child is left unreaped.
void stop_children(const std::vector<pid_t> &children)
{
    for (pid_t pid : children)
        kill(pid, SIGTERM);
    for (pid_t pid : children)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

} // namespace

void register_demo(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        double wait = 2;
    };
    // The callback runs during parsing, after register_demo has returned; the shared pointer that
    // it captures keeps the option values alive until then.
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand(
        "demo", "Start simulated devices (one signed-only) under a fresh key and discover them");
    cmd->add_option("--wait", args->wait, "Seconds that the discovery waits")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 60.0));
    cmd->add_option("--group", args->bus.group, "Multicast group of the bus")
        ->capture_default_str();
    cmd->add_option("--port", args->bus.port, "UDP port of the bus")->capture_default_str();
    cmd->add_option("--hops", args->bus.hops, "Multicast hop limit")
        ->capture_default_str()
        ->check(CLI::Range(0, 255));
    cmd->add_flag("--verbose", args->bus.verbose, "Show what every device does");
    cmd->callback([args, &status] {
        zorv::Key key = random_key();
        std::vector<zorv::Device> devices;
        for (const Simulated &s : kDevices)
            devices.push_back(simulated_device(s));

        StopSignals stop;
        // Output still buffered here would be copied into each child and printed again by its own
        // flush.
        std::fflush(nullptr);
        int ready[2];
        if (pipe(ready) != 0)
            runtime_error(std::string("pipe: ") + std::strerror(errno));
        std::vector<pid_t> children;
        for (const zorv::Device &d : devices) {
            pid_t pid = fork();
            if (pid < 0) {
                stop_children(children);
                runtime_error(std::string("fork: ") + std::strerror(errno));
            }
            if (pid == 0) {
                close(ready[0]);
                run_child(args->bus, key, d, stop, ready[1], args->bus.verbose);
            }
            children.push_back(pid);
        }
        // The parent's write end has to go, or read would never see the end of the pipe when a
        // child fails and would block for good.
        close(ready[1]);
        // Every device has joined when each has written its byte; one that
        // failed closes its end without writing.
        std::size_t joined = 0;
        char byte;
        while (joined < children.size() && read(ready[0], &byte, 1) == 1)
            ++joined;
        close(ready[0]);
        // With four children, three bytes and then the end of the pipe give joined = 3, and the
        // run is given up.
        if (joined < children.size()) {
            stop_children(children);
            runtime_error("a simulated device could not join the bus");
        }

        std::printf("%zu simulated devices on %s port %s; %s accepts signed messages only.\n"
                    "Fresh random key for this run; discovering for %.1f s...\n\n",
                    devices.size(), args->bus.group.c_str(), args->bus.port.c_str(),
                    devices.back().config().devType.c_str(), args->wait);
        std::fflush(stdout);

        Security sec;
        sec.key = key;
        // The query is signed because the lock takes nothing else, and the other devices accept it
        // too. Their answers come unsigned, so both ciphers are accepted.
        sec.send_cipher = Zorv_CIPHER_HMAC_SHA256;
        sec.accept = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
        std::vector<Found> found;
        try {
            zorv::Device me = tool_device("", "zorv.tool", sec);
            zorv::Bus bus = join_bus(args->bus, key);
            found = discover(bus, me, {}, args->wait, stop, args->bus.verbose);
        } catch (...) {
            stop_children(children);
            throw;
        }
        stop_children(children);
        print_found(found, false);

        std::size_t described = 0;
        for (const Found &f : found)
            described += f.described ? 1 : 0;
        // Both counts must match exactly: 4 found with 3 described fails, and so does a fifth
        // device that answers on the same group.
        if (found.size() != devices.size() || described != devices.size())
            runtime_error("found " + std::to_string(found.size()) + " of " +
                          std::to_string(devices.size()) + " devices (" +
                          std::to_string(described) + " described)");
        std::printf("\nAll %zu devices found and described.\n", devices.size());
        status = 0;
    });
}

} // namespace zorvtool
