// SPDX-License-Identifier: MIT
// device.cpp - the device subcommand: one simulated device on the bus.
#include "device.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace zorvtool {

namespace {

class Server {
public:
    Server(const zorv::Bus &bus, const zorv::Device &device, bool log_actions, bool verbose)
        : bus_(bus), device_(device), log_actions_(log_actions), verbose_(verbose)
    {
    }

    void log(const std::string &what) const
    {
        if (log_actions_)
            std::fprintf(stderr, "%s %s %.*s: %s\n", clock_text(wall_now()).c_str(),
                         device_.config().devType.c_str(), static_cast<int>(device_.addr().size()),
                         device_.addr().data(), what.c_str());
    }

    // Runs one send; logs what was done or why it failed.
    template <typename Send>
    void act(const std::string &done, Send send) const
    {
        std::string why;
        bool ok;
        {
            LogCapture capture;
            ok = send();
            why = capture.joined();
        }
        if (ok)
            log(done);
        else
            log("failed: " + done + (why.empty() ? "" : ": " + why));
    }

    void announce() const
    {
        act("announced itself (timeout " + std::to_string(2ull * device_.config().alivemax) + " s)",
            [&] { return device_.notify_alive(bus_); });
    }

    void handle(const zorv::Message &m) const
    {
        std::string from(m.source());
        if (m.source() == device_.addr())
            return; // our own datagram, looped back
        if (!device_.accept(m)) {
            if (verbose_)
                log("not for it: " + std::string(m.msgType()) + "/" + std::string(m.action()) +
                    " from " + from);
            return;
        }
        if (m.msgType() != "request")
            return;
        if (m.action() == "isAlive") {
            if (device_.alive_devtype_match(m))
                act("answered isAlive from " + from, [&] { return device_.notify_alive(bus_); });
            else if (verbose_)
                log("isAlive from " + from + " is for other types");
            return;
        }
        std::string action(m.action());
        std::string why;
        std::optional<bool> done;
        {
            LogCapture capture;
            done = device_.reply_to(bus_, m);
            why = capture.joined();
        }
        if (!done)
            log("ignored request " + action + " from " + from);
        else if (*done)
            log("replied " + action + " to " + from);
        else
            log("failed: reply " + action + " to " + from + (why.empty() ? "" : ": " + why));
    }

private:
    const zorv::Bus &bus_;
    const zorv::Device &device_;
    bool log_actions_;
    bool verbose_;
};

} // namespace

zorv::Device configured_device(const DeviceFile &file, const Security &sec)
{
    zorv::DeviceConfig config = file.config;
    config.enabledCiphers =
        sec.accept_given || !file.has_enabled ? sec.accept : file.config.enabledCiphers;
    config.sendCipher =
        sec.cipher_given || !file.has_send ? sec.send_cipher : file.config.sendCipher;
    config.timestampAge =
        sec.max_age_given || !file.has_age ? sec.max_age : file.config.timestampAge;
    config.supportedCiphers = config.enabledCiphers | config.sendCipher;
    if (config.sendCipher == Zorv_CIPHER_HMAC_SHA256 && !sec.key)
        usage_error("a device that sends hmac-sha256 needs --key-file or --passphrase-file");
    if ((config.enabledCiphers & Zorv_CIPHER_HMAC_SHA256) != 0 && !sec.key)
        usage_error("a device that accepts hmac-sha256 needs --key-file or --passphrase-file");
    auto device = zorv::Device::create(std::move(config));
    if (!device)
        usage_error("the device address does not fit");
    return std::move(*device);
}

void serve_device(const zorv::Bus &bus, const zorv::Device &device, StopSignals &stop,
                  bool log_actions, bool verbose)
{
    Server server(bus, device, log_actions, verbose);
    double period = device.config().alivemax;
    double next_alive = monotonic_now();
    while (!stop.stopped()) {
        double now = monotonic_now();
        if (now >= next_alive) {
            server.announce();
            next_alive += period;
            if (next_alive < now)
                next_alive = now + period;
            continue;
        }
        if (!wait_readable(bus.fd(), stop, next_alive - now))
            continue;
        if (auto m = bus.read())
            server.handle(*m);
        else if (verbose)
            server.log("refused a datagram");
    }
    server.log("stopped");
}

void register_device(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string config;
    };
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("device", "Simulate one device described by a JSON file");
    cmd->add_option("--config", args->config, "The device's JSON configuration")->required();
    add_bus_options(*cmd, args->bus);
    cmd->callback([args, &status] {
        DeviceFile file = load_device_config(args->config);
        Security sec = resolve_security(args->bus);
        zorv::Device device = configured_device(file, sec);
        StopSignals stop;
        zorv::Bus bus = join_bus(args->bus, sec.key);
        serve_device(bus, device, stop, true, args->bus.verbose);
        status = 0;
    });
}

} // namespace zorvtool
