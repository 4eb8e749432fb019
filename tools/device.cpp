// SPDX-License-Identifier: MIT
// device.cpp - the device subcommand: one simulated device on the bus.
#include "device.hpp"

#include <cstdio>
#include <map>
#include <string>

#include "bus_command.hpp"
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
    // The result only picks the wording of a log line in answer(); whether a reply goes out is
    // decided by reply_standard.
    for (std::string_view a :
         {"getDescription", "getCiphers", "setCiphers", "getBusConfig", "setBusConfig"})
        if (action == a)
            return true;
    return false;
}

// Handles one device's traffic, a datagram per call of next(), while serve_device keeps the time.
// Bus and device are borrowed and must outlive it.
class Server {
public:
    // The parameter log hides the method of that name, hence this->log. The callback holds this,
    // so a Server must stay where it was built; without refusal logging an empty function is
    // handed over instead.
    Server(const zorv::Bus &bus, const zorv::Device &device, DeviceLog log)
        : bus_(bus), device_(device), log_(log),
          refused_(log.refusals ? [this](const std::string &line) { this->log(line); }
                                : std::function<void(const std::string &)>())
    {
    }

    // Either flag opens the output, so callers that report actions test log_.actions themselves.
    // The text in what is printed as it is: whatever came from the wire has to pass through
    // printable first.
    void log(const std::string &what) const
    {
        if (log_.actions || log_.refusals)
            std::fprintf(stderr, "%s %s %s: %s\n", clock_text(wall_now()).c_str(),
                         printable(device_.config().devType).c_str(),
                         printable(device_.addr()).c_str(), what.c_str());
    }

    void announce() const
    {
        std::string why;
        bool ok = logged([&] { return device_.notify_alive(bus_); }, &why);
        // The timeout shown is twice the period, 60 s for a period of 30; 2ull keeps the product
        // in 64 bits.
        if (log_.actions)
            log(ok ? "announced itself (timeout " +
                         std::to_string(2ull * device_.config().alivemax) + " s)"
                   : "failed: announce" + (why.empty() ? "" : ": " + why));
    }

    // Reads one datagram and answers it when it asks this device for
    // something.
    void next()
    {
        if (!msg_.read(bus_)) {
            refused(msg_.reason());
            return;
        }
        if (msg_.source() == device_.addr())
            return; // our own datagram, looped back
        if (!msg_.concerns(device_)) {
            // What is for other devices is no refusal; a wrong cipher or
            // age is.
            if (!msg_.acceptable_to(device_))
                refused(msg_.not_taken_reason(device_));
            return;
        }
        // The replay guard is consulted last, so datagrams that are this device's own or meant for
        // others never reach it.
        if (!msg_.passes(guard_, device_)) {
            refused(msg_.reason());
            return;
        }
        answer();
    }

    void stopped() const
    {
        if (log_.actions)
            log(refused_.empty() ? "stopped" : "stopped; " + refused_.text());
    }

private:
    void refused(const std::string &reason) { refused_.add(msg_, reason); }

    void answer() const
    {
        // Replies and notifications that concern the device need no answer and are dropped without
        // a log line.
        if (msg_.msgType() != "request")
            return;
        std::string from = printable(msg_.source());
        std::string action = printable(msg_.action());
        std::string why;
        bool sent = logged([&] { return device_.reply_standard(bus_, msg_.message()); }, &why);
        // Compared in its raw form; the escaped copy in action is for the log alone.
        bool alive = msg_.action() == "isAlive";
        if (!log_.actions)
            return;
        // An unsent reply with a reason is a failure. Without one, isAlive asked for other types
        // and an unknown action was ignored; a standard request that got no reply leaves no line.
        if (sent)
            log(alive ? "answered isAlive from " + from : "replied " + action + " to " + from);
        else if (!why.empty())
            log("failed: reply " + action + " to " + from + ": " + why);
        else if (alive)
            log("isAlive from " + from + " is for other types");
        else if (!is_standard_request(msg_.action()))
            log("ignored request " + action + " from " + from);
    }

    const zorv::Bus &bus_;
    const zorv::Device &device_;
    DeviceLog log_;
    // Lives as long as the Server, so a repeat is measured against the messages of the whole run.
    zorv::ReplayGuard guard_;
    // Reused for each datagram: refused() and answer() speak of the one read last.
    Received msg_;
    Refusals refused_;
};

} // namespace

// Each setting is chosen by itself: a given option, else the file, else the default that sec
// holds. A file with "sendCipher": "hmac-sha256" keeps it when no cipher option is given, and
// loses it to an explicit none.
zorv::Device configured_device(const DeviceFile &file, const Security &sec)
{
    zorv::DeviceConfig config = file.config;
    config.enabledCiphers =
        sec.accept_given || !file.has_enabled ? sec.accept : file.config.enabledCiphers;
    config.sendCipher =
        sec.cipher_given || !file.has_send ? sec.send_cipher : file.config.sendCipher;
    config.timestampAge =
        sec.max_age_given || !file.has_age ? sec.max_age : file.config.timestampAge;
    // The union covers a device that sends in a cipher that it does not accept.
    config.supportedCiphers = config.enabledCiphers | config.sendCipher;
    // Tested after the merge, because the file alone can bring in hmac-sha256. sendCipher is one
    // code and is compared; enabledCiphers is a set of bits and is masked.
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
                  DeviceLog log)
{
    Server server(bus, device, log);
    double period = device.config().alivemax;
    // Starting at the present time makes the first pass announce the device before it reads
    // anything.
    double next_alive = monotonic_now();
    while (!stop.stopped()) {
        double now = monotonic_now();
        if (now >= next_alive) {
            server.announce();
            // Counting from the planned time keeps small delays from adding up: due at 100 and
            // sent at 100.2, the next is due at 130. After a long stall, due at 100 but sent at
            // 150, 130 has passed already, so the next is set to 180 and no burst of missed
            // announcements follows.
            next_alive += period;
            if (next_alive < now)
                next_alive = now + period;
            continue;
        }
        // Here next_alive is still ahead, so the wait is positive and ends in time for the
        // announcement. One datagram is read per pass, so steady traffic cannot hold back the stop
        // check or the announcements.
        if (wait_readable(bus.fd(), stop, next_alive - now))
            server.next();
    }
    server.stopped();
}

void register_device(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        std::string config;
    };
    add_bus_command<Args>(
        app, status, {"device", "Simulate one device described by a JSON file", kAllBusOptions},
        [](CLI::App &cmd, Args &args) {
            cmd.add_option("-c,--config", args.config,
                           "The device's JSON configuration (-: standard input)")
                ->type_name("FILE")
                ->required();
        },
        [](Args &args) {
            // File, key and ciphers are settled, and the description's size checked, before the
            // session is opened, so a bad configuration is reported without a device appearing on
            // the bus.
            DeviceFile file = load_device_config(args.config);
            Security sec = resolve_security(args.bus);
            zorv::Device device = configured_device(file, sec);
            // Its description, the largest message that it sends, to an
            // asker of 36 bytes.
            zorv::Json description = description_body(device);
            check_datagram_budget(
                args.bus,
                message_size(device, "reply", "getDescription", description.get(),
                             {std::string(36, '0')},
                             device.config().sendCipher == Zorv_CIPHER_HMAC_SHA256),
                "the device's description reply");
            // The session holds the bus and the stop signals that serve_device borrows, so it has
            // to last until that call returns.
            BusSession session(args.bus, "device", sec);
            serve_device(session.bus, device, session.stop,
                         DeviceLog{!args.bus.quiet, args.bus.verbose});
            return 0;
        });
}

} // namespace zorvtool
