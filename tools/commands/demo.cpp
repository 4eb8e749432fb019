// SPDX-License-Identifier: MIT
// demo.cpp - the demo subcommand: a small bus of simulated devices, one of
// them signed-only, under a fresh random key, and a discovery of it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bus_command.hpp"
#include "common.hpp"
#include "device.hpp"
#include "discovery.hpp"
#include "host_network.hpp"
#include "keys.hpp"
#include "options.hpp"
#include "subcommands.hpp"
#include "validate.hpp"

namespace zorvtool {

namespace {

struct Simulated {
    const char *type;
    const char *vendor;
    const char *product;
    const char *version;
    bool signed_only;
};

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
    c.enabledCiphers =
        s.signed_only ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    c.sendCipher = s.signed_only ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
    c.timestampAge = kSignedMaxAge;
    return std::move(*zorv::Device::create(std::move(c)));
}

// Runs in a child: joins, tells the parent through ready, serves until
// SIGTERM. Never returns.
[[noreturn]] void run_child(const BusOptions &options, const zorv::Key &key,
                            const zorv::Device &device, StopSignals &stop, int ready)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int code = 0;
    try {
        zorv::Bus bus = join_bus(options, key);
        char byte = 1;
        if (write(ready, &byte, 1) != 1)
            _exit(1);
        close(ready);
        serve_device(bus, device, stop, DeviceLog{options.verbose, options.verbose});
    } catch (const Failure &f) {
        say(f.message);
        code = f.status;
    }
    std::fflush(nullptr);
    _exit(code);
}

void stop_children(const std::vector<pid_t> &children)
{
    for (pid_t pid : children)
        kill(pid, SIGTERM);
    for (pid_t pid : children)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// The simulated devices, each in a child process of its own.
class Children {
public:
    Children() = default;
    ~Children() { stop_children(pids_); }
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;

    // Starts one child per device and waits until each has joined; a
    // run-time error when one could not.
    void start(const BusOptions &options, const zorv::Key &key,
               const std::vector<zorv::Device> &devices, StopSignals &stop)
    {
        std::fflush(nullptr);
        int ready[2];
        if (pipe(ready) != 0)
            runtime_error(std::string("pipe: ") + std::strerror(errno));
        for (const zorv::Device &d : devices) {
            pid_t pid = fork();
            if (pid < 0)
                runtime_error(std::string("fork: ") + std::strerror(errno));
            if (pid == 0) {
                close(ready[0]);
                run_child(options, key, d, stop, ready[1]);
            }
            pids_.push_back(pid);
        }
        close(ready[1]);
        // Every device has joined when each has written its byte; one that
        // failed closes its end without writing.
        std::size_t joined = 0;
        char byte;
        while (joined < pids_.size() && read(ready[0], &byte, 1) == 1)
            ++joined;
        close(ready[0]);
        if (joined < pids_.size())
            runtime_error("a simulated device could not join the bus");
    }

    void stop()
    {
        stop_children(pids_);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
};

// The discovery, as `zorv discover` with the key and both ciphers.
std::vector<Found> discover_simulated(const BusOptions &options, const zorv::Key &key, double wait,
                                      StopSignals &stop)
{
    Security sec;
    sec.key = key;
    sec.accept = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    sec.max_age = kSignedMaxAge;
    zorv::Device me = tool_device("", "zorv.tool", sec, Zorv_CIPHER_HMAC_SHA256);
    zorv::Device unsigned_me =
        tool_device(std::string(me.addr()), "zorv.tool", sec, Zorv_CIPHER_NONE);
    zorv::Bus bus = join_bus(options, key);
    return discover(bus, {&me, &unsigned_me}, {}, wait, stop, DiscoveryNotes{options.verbose})
        .found;
}

// Puts the demo where it cannot disturb a network, unless -i names one:
// a network namespace of its own with only its loopback, when the process
// has the right to make one (root, or user namespaces); otherwise the
// loopback interface of this host with hop limit 0, so that nothing leaves
// the host. Returns the sentence that says which.
std::string isolate(BusOptions &options, bool interface_given)
{
    if (interface_given)
        return "on " + options.interface + " as -i says, with hop limit " +
               std::to_string(options.hops) + ": hosts of that network see this bus";
    std::string error;
    if ((unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) &&
        bring_up_multicast("lo", &error)) {
        options.interface = "lo";
        return "in a network namespace of its own, on its loopback only: nothing reaches a "
               "network";
    }
    options.interface = "lo";
    options.hops = 0;
    return "on this host's loopback interface with hop limit 0, since no network namespace "
           "could be made here (that needs root or user namespaces): nothing leaves this host";
}

// Fails unless every device was found and described.
void check_found(const std::vector<Found> &found, std::size_t devices)
{
    std::size_t described = 0;
    for (const Found &f : found)
        described += f.described ? 1 : 0;
    if (found.size() != devices || described != devices)
        runtime_error("found " + std::to_string(found.size()) + " of " + std::to_string(devices) +
                      " devices (" + std::to_string(described) + " described)");
}

void run_demo(BusOptions &options, bool interface_given, double wait)
{
    std::string where = isolate(options, interface_given);
    zorv::Key key = random_key();
    std::vector<zorv::Device> devices;
    for (const Simulated &s : kDevices)
        devices.push_back(simulated_device(s));
    StopSignals stop;
    Children children;
    children.start(options, key, devices, stop);
    std::printf("%zu simulated devices on %s port %s, %s.\n"
                "%s accepts signed messages only. Fresh random key for this run; "
                "discovering for %.1f s...\n\n",
                devices.size(), options.group.c_str(), options.port.c_str(), where.c_str(),
                devices.back().config().devType.c_str(), wait);
    std::fflush(stdout);
    std::vector<Found> found = discover_simulated(options, key, wait, stop);
    children.stop();
    print_found(found, false);
    check_found(found, devices.size());
    std::printf("\nAll %zu devices found and described.\n", devices.size());
}

} // namespace

void register_demo(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        double wait = 2;
        CLI::App *cmd = nullptr;
    };
    add_bus_command<Args>(
        app, status,
        {"demo", "Start simulated devices (one signed-only) under a fresh key and discover them",
         kHopsOption},
        [](CLI::App &cmd, Args &args) {
            args.cmd = &cmd;
            cmd.add_option("-w,--wait", args.wait, "Seconds that the discovery waits (0.1-60)")
                ->type_name("SECONDS")
                ->capture_default_str()
                ->check(number_validator(0.1, 60, "seconds"));
        },
        [](Args &args) {
            resolve_security(args.bus);
            run_demo(args.bus, args.cmd->count("--interface") > 0, args.wait);
            return 0;
        });
}

} // namespace zorvtool
