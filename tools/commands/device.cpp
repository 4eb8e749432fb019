// SPDX-License-Identifier: MIT
// device.cpp - the device subcommand: one simulated device on the bus.
#include "device.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <time.h>

#include "bus_command.hpp"
#include "common.hpp"
#include "datagram_budget.hpp"
#include "received.hpp"
#include "refusals.hpp"
#include "subcommands.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// The actions that Zorv_reply_standard answers besides isAlive.
bool is_standard_request(std::string_view action)
{
    for (std::string_view a :
         {"getDescription", "getCiphers", "setCiphers", "getBusConfig", "setBusConfig"})
        if (action == a)
            return true;
    return false;
}

class Server {
public:
    Server(const zorv::Bus &bus, const zorv::Device &device, DeviceLog log)
        : bus_(bus), device_(device), log_(log), answers_{},
          refused_(log.refusals ? [this](const std::string &line) { this->log(line); }
                                : std::function<void(const std::string &)>())
    {
    }

    void log(const std::string &what) const
    {
        if (log_.actions || log_.refusals)
            say(clock_text(wall_now()) + " " + printable(device_.config().devType) + " " +
                printable(device_.addr()) + ": " + what);
    }

    void announce()
    {
        // The announcement answers whatever query was still owed, with the
        // description when one of them asked for it.
        bool owed = answers_.alive_due != 0;
        owed_to_.clear();
        int sys_errno = 0;
        int code = owed ? Zorv_answers_send(bus_.info(), device_.info(), &answers_, &sys_errno)
                        : Zorv_announce(bus_.info(), device_.info(), &sys_errno);
        if (log_.actions)
            log(code == Zorv_OK ? "announced itself (timeout " +
                                      std::to_string(2ull * device_.config().alivemax) + " s)"
                                : failed("announce", code, sys_errno));
    }

    // Sends the answer owed to the queries for every device once it is due;
    // the seconds until it is, or a negative number when nothing is owed.
    // The due time is the record's (Zorv_answers_t), so that the send is
    // the device's own call and its result known.
    double answer_due()
    {
        if (answers_.alive_due == 0)
            return -1.0;
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        int64_t left =
            answers_.alive_due - (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
        if (left > 0) // in whole milliseconds, rounded up, as the library gives them
            return std::ceil(static_cast<double>(left) / 1e6) / 1000.0;
        int sys_errno = 0;
        int code = Zorv_answers_send(bus_.info(), device_.info(), &answers_, &sys_errno);
        if (log_.actions)
            log(code == Zorv_OK ? "answered isAlive from " + owed_to_
                                : failed("answer isAlive from " + owed_to_, code, sys_errno));
        owed_to_.clear();
        return -1.0;
    }

    // Tells the bus that the device is gone, as it stops.
    void goodbye() const
    {
        if (log_.legacy)
            return; // devices before 0.3 just fall silent
        int sys_errno = 0;
        int code = Zorv_goodbye(bus_.info(), device_.info(), &sys_errno);
        if (log_.actions)
            log(code == Zorv_OK ? "said goodbye" : failed("goodbye", code, sys_errno));
    }

    // Answers a datagram, read once for every device of the process, when
    // it asks this one for something.
    void take(Received &msg)
    {
        msg_ = &msg;
        if (!msg_->accepted()) {
            refused(msg_->refusal());
            return;
        }
        if (msg_->source() == device_.addr())
            return; // our own datagram, looped back
        if (!msg_->concerns(device_)) {
            // What is for other devices is no refusal; a wrong cipher or
            // age is.
            if (!msg_->acceptable_to(device_))
                refused(msg_->not_taken(device_));
            return;
        }
        // A device answers requests only: what else comes (a fleet's
        // thousands of alive answers among them) needs no replay guard,
        // which would only churn through their senders.
        if (msg_->msgType() != "request")
            return;
        if (!msg_->passes(guard_, device_)) {
            refused(msg_->refusal());
            return;
        }
        answer();
    }

    // When the next announcement is due (monotonic seconds).
    double next_alive = 0;

    void stopped() const
    {
        if (log_.actions)
            log(refused_.empty() ? "stopped" : "stopped; " + refused_.text());
    }

private:
    void refused(const Refusal &reason) { refused_.add(*msg_, reason); }

    // "failed: what: " and the words of the library's code.
    static std::string failed(const std::string &what, int code, int sys_errno)
    {
        return "failed: " + what + ": " + explain(zorv::Error(code, sys_errno));
    }

    // Answers the request held, as a device of 0.4 does or, with
    // --legacy-answers, an is-alive query at once as a device before 0.3
    // does, whatever the asker already knows; *handled says whether the
    // request was one for this device. The library's code.
    int answer_request(bool alive, bool *handled, int *sys_errno)
    {
        if (log_.legacy && alive) {
            *handled = Zorv_view_isAliveDevType_match(&msg_->record(), device_.info()->devType);
            return *handled ? Zorv_announce(bus_.info(), device_.info(), sys_errno) : Zorv_OK;
        }
        return Zorv_answer_view(bus_.info(), device_.info(), &answers_, &msg_->record(), handled,
                                sys_errno);
    }

    void answer()
    {
        if (msg_->msgType() != "request")
            return;
        std::string from = printable(msg_->source());
        std::string action = printable(msg_->action());
        bool alive = msg_->action() == "isAlive";
        bool owed_before = answers_.alive_due != 0;
        bool handled = false;
        int sys_errno = 0;
        int code = answer_request(alive, &handled, &sys_errno);
        bool sent = handled && code == Zorv_OK;
        if (!log_.actions)
            return;
        if (sent && alive && answers_.alive_due != 0) {
            // Said when the answer goes out, which answers every asker.
            owed_to_ += (owed_before ? ", " : "") + from;
            if (log_.refusals)
                log("owes isAlive from " + from);
        } else if (sent)
            log(alive ? "answered isAlive from " + from : "replied " + action + " to " + from);
        else if (code != Zorv_OK)
            log(failed("reply " + action + " to " + from, code, sys_errno));
        else if (alive)
            log("isAlive from " + from + " is for other types or knows it");
        else if (!is_standard_request(msg_->action()))
            log("ignored request " + action + " from " + from);
    }

    const zorv::Bus &bus_;
    const zorv::Device &device_;
    DeviceLog log_;
    Zorv_answers_t answers_;
    std::string owed_to_; // the askers that the owed answer answers
    zorv::Guard guard_;
    Received *msg_ = nullptr; // the datagram being taken
    Refusals refused_;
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

void serve_devices(const zorv::Bus &bus, const std::vector<const zorv::Device *> &devices,
                   StopSignals &stop, DeviceLog log)
{
    std::vector<std::unique_ptr<Server>> servers;
    for (const zorv::Device *d : devices) {
        servers.push_back(std::make_unique<Server>(bus, *d, log));
        servers.back()->next_alive = monotonic_now();
    }
    Received msg;
    while (!stop.stopped()) {
        double now = monotonic_now();
        double wait = -1;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            Server &server = *servers[i];
            if (now >= server.next_alive) {
                double period = devices[i]->config().alivemax;
                server.announce();
                server.next_alive += period;
                if (server.next_alive < now)
                    server.next_alive = now + period;
            }
            double owed = server.answer_due();
            double until = server.next_alive - now;
            if (owed >= 0)
                until = std::min(until, owed);
            wait = wait < 0 ? until : std::min(wait, until);
        }
        // One read for every device of the process: each datagram is parsed
        // and verified once, however many devices look at it.
        if (wait_readable(bus.fd(), stop, std::max(0.0, wait))) {
            msg.read(bus);
            for (auto &server : servers)
                server->take(msg);
        }
    }
    for (auto &server : servers) {
        server->goodbye();
        server->stopped();
    }
}

void serve_device(const zorv::Bus &bus, const zorv::Device &device, StopSignals &stop,
                  DeviceLog log)
{
    serve_devices(bus, {&device}, stop, log);
}

void register_device(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::vector<std::string> configs;
        bool legacy = false;
    };
    add_bus_command<Args>(
        app, status, {"device", "Simulate one device described by a JSON file", kAllBusOptions},
        [](CLI::App &cmd, Args &args) {
            cmd.add_option("-c,--config", args.configs,
                           "The device's JSON configuration (-: standard input); again for more "
                           "devices served by one process")
                ->type_name("FILE")
                ->required();
            cmd.add_flag("--legacy-answers", args.legacy,
                         "Answer every is-alive query at once and say no goodbye, as devices "
                         "before 0.3 do (for mixed buses)");
        },
        [](Args &args) {
            if (std::count(args.configs.begin(), args.configs.end(), "-") > 1)
                usage_error("--config -: the standard input holds one configuration");
            Security sec = resolve_security(args.bus);
            std::vector<zorv::Device> devices;
            for (const std::string &path : args.configs)
                devices.push_back(configured_device(load_device_config(path), sec));
            // Each one's description, the largest message that it sends,
            // to an asker of 36 bytes.
            for (const zorv::Device &d : devices) {
                zorv::Json description = description_body(d);
                check_datagram_budget(
                    args.bus,
                    message_size(d, "reply", "getDescription", description.get(),
                                 {std::string(36, '0')},
                                 d.config().sendCipher == Zorv_CIPHER_HMAC_SHA256),
                    "the device's description reply");
            }
            std::vector<const zorv::Device *> serving;
            for (const zorv::Device &d : devices)
                serving.push_back(&d);
            BusSession session(args.bus, sec);
            serve_devices(session.bus, serving, session.stop,
                          DeviceLog{!args.bus.quiet, args.bus.verbose, args.legacy});
            return 0;
        });
}

} // namespace zorvtool
