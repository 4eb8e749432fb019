// SPDX-License-Identifier: MIT
// command.cpp - the bridge subcommand: its options, the settings they
// make, and the one loop that reads the bus and drives the MQTT session:
// every message accepted on the bus goes to the broker, the devices heard
// are kept as retained objects, and with the options for it the broker's
// messages come back onto the bus.
#include "subcommands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nettle/sha2.h>

#include "bridge.hpp"
#include "common.hpp"
#include "federation.hpp"
#include "keys.hpp"
#include "metrics.hpp"
#include "mqtt.hpp"
#include "options.hpp"
#include "settings.hpp"
#include "topics.hpp"
#include "devices.hpp"
#include "validate.hpp"

namespace zorvtool {

namespace {

// A password is a line; far more is not one.
constexpr std::size_t kPasswordFileLimit = 4096;
// The heartbeat is refreshed this often at most (and more often with a
// short keep-alive, whose probe it is).
constexpr double kHeartbeatPeriod = 10.0;

// The options as typed, before any rule is applied to them. register_bridge binds each CLI option
// to a field here, and run turns the result into Settings, Security and BrokerOptions. An empty
// string stands for an option not given, except for homeassistant, where a bare --homeassistant
// leaves it empty too. The initial values double as the defaults that the help shows.
struct Args {
    BusOptions bus;
    std::vector<std::string> brokers;
    std::string site;
    std::string prefix;
    std::string user;
    std::string password_file;
    std::string cafile;
    std::string cert;
    std::string cert_key;
    std::string client_id;
    int keepalive = 15;
    int will_delay = 10;
    bool allow_send = false;
    bool federate = false;
    std::string federation_key_file;
    bool federate_unsigned = false;
    std::string as;
    std::size_t queue = 10000;
    // 64 MiB, 67108864 bytes. With the default of 10000 messages, this limit is the first one
    // reached once messages average more than about 6.7 kB.
    std::size_t queue_bytes = std::size_t{64} << 20;
    std::size_t max_devices = 10000;
    std::string state_file;
    double forget = 86400;
    std::string homeassistant;
    std::string config_file;
    std::string metrics;
};

// The bridge's own address when --as gives none: one of its site, the same
// at every start, so that what knows the bridge by its address (Home
// Assistant's device and every device's via_device) keeps knowing it.
// A name-based UUID (version 5's layout) from SHA-256 of the site.
std::string site_address(const std::string &site)
{
    // The fixed words are part of what is hashed: changing them changes the address of each bridge
    // that runs without --as.
    std::string name = "zorv bridge " + site;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, name.size(), reinterpret_cast<const uint8_t *>(name.data()));
    sha256_digest(&ctx, sizeof digest, digest);
    // The high half of byte 6 becomes the version, 5, and the low half stays: 0xab turns into
    // 0x5b. Byte 8 gets the variant, its top two bits set to 10: 0xff turns into 0xbf.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
    // Room for 32 hex digits, 4 hyphens and the NUL of the last snprintf: 37 bytes.
    char text[40];
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the usual groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        // The size of 3 is two digits and a NUL. As at moves by 2 only, the next digits or hyphen
        // overwrite that NUL, and the string is built from the length, not from a terminator.
        std::snprintf(text + at, 3, "%02x", digest[i]);
        at += 2;
    }
    return std::string(text, at);
}

std::string default_site()
{
    // Zeroed, and one byte held back from gethostname, so that a name cut short still ends in a
    // NUL.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "zorv";
    std::string site(name);
    // The first label of the name: "plant1.example.org" gives "plant1". Without a dot, find
    // returns npos and substr keeps the whole name.
    return site.substr(0, site.find('.'));
}

// The same site gets the same client id at every start, so that a broker
// ends the session of the bridge's previous life at once rather than at its
// keep-alive: "zorv-bridge-" and the site, any byte but letters, digits,
// '-' and '_' written as '_'.
std::string default_client_id(const std::string &site)
{
    std::string id = "zorv-bridge-";
    // The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 can be. A
    // site "hall 2" gives "zorv-bridge-hall_2".
    for (char ch : site)
        id += std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' ? ch : '_';
    return id;
}

// Checks the broker's options against each other and gathers them for Mqtt. s must already hold
// the site, the topics and the address, since the client id, the will and the heartbeat are made
// from them. The checks count on usage_error not returning: the password is dereferenced right
// after one.
BrokerOptions broker_options(const Args &a, const CLI::App &cmd, const Settings &s)
{
    BrokerOptions b;
    // The conditional yields a vector of its own, either the default or a copy, which the
    // range-for keeps alive for the loop. The results of all entries go to one list, so repeated
    // options and comma-separated ones end up together.
    for (const std::string &text :
         a.brokers.empty() ? std::vector<std::string>{"localhost"} : a.brokers)
        parse_brokers(text, !a.cafile.empty(), &b.brokers);
    b.user = a.user;
    if (!a.password_file.empty()) {
        if (a.user.empty())
            usage_error("--password-file needs --user");
        std::string why;
        auto text = read_file(a.password_file, kPasswordFileLimit, &why);
        if (!text)
            usage_error("--password-file " + a.password_file + ": " + why);
        // Drops the one newline that an editor leaves at the end of a file. Anything else, such as
        // trailing spaces or a second newline, stays part of the password.
        if (!text->empty() && text->back() == '\n')
            text->pop_back();
        b.password = *text;
    }
    if (cmd.count("--cert") != cmd.count("--cert-key"))
        usage_error("--cert and --cert-key go together");
    if (!a.cert.empty() && a.cafile.empty())
        usage_error("--cert needs --cafile");
    b.cafile = a.cafile;
    b.cert = a.cert;
    b.cert_key = a.cert_key;
    b.client_id = a.client_id.empty() ? default_client_id(s.site) : a.client_id;
    // The will: the broker itself publishes "offline" on the status topic when the session ends
    // without a proper disconnect.
    b.will_topic = s.topics.status;
    b.will_payload = "offline";
    b.will_delay = a.will_delay;
    b.keepalive = a.keepalive;
    b.heartbeat_topic = s.topics.heartbeat;
    // A third of the keep-alive, 10 seconds at most: the default of 15 gives 5, and 60 gives 10.
    // Dividing by 3.0 keeps the fraction, so the shortest keep-alive, 5, gives about 1.67 rather
    // than 1.
    b.heartbeat_period = std::min(kHeartbeatPeriod, a.keepalive / 3.0);
    // Captures copies, because the function outlives both b and the caller's Settings, which run
    // moves away. The period is copied here, so it has to be set before this line. The time is
    // read at each call, and each release() hands its value over to the object.
    b.heartbeat_payload = [site = s.site, addr = s.address, period = b.heartbeat_period] {
        double now = wall_now();
        zorv::Json o = zorv::Json::object();
        json_object_object_add(o.get(), "site", zorv::Json::string(site).release());
        json_object_object_add(o.get(), "address", zorv::Json::string(addr).release());
        json_object_object_add(o.get(), "time", json_decimal(now, "%.3f").release());
        json_object_object_add(o.get(), "timeUtc", zorv::Json::string(iso_time(now)).release());
        json_object_object_add(o.get(), "interval", json_object_new_double(period));
        return o.dump(kJsonFlags);
    };
    return b;
}

// The device that the bridge is on the bus. supportedCiphers is a mask, and HMAC is in it only
// with a key. BusSide consults it before building its second device in the other cipher, so an
// unsigned bridge without a key gets no signing twin.
zorv::Device bridge_device(const std::string &addr, const Security &sec, uint32_t send_cipher)
{
    zorv::DeviceConfig c;
    c.addr = addr;
    c.devType = "zorv.bridge";
    c.vendorId = "zorv";
    c.productId = "bridge";
    c.version = Zorv_version();
    c.supportedCiphers = Zorv_CIPHER_NONE | (sec.key ? Zorv_CIPHER_HMAC_SHA256 : 0u);
    c.enabledCiphers = sec.accept;
    c.sendCipher = send_cipher;
    c.timestampAge = sec.max_age;
    return std::move(*zorv::Device::create(std::move(c)));
}

// Runs the bridge until a stop signal. The options are checked and the key and password files read
// before a socket is opened, so that a mistake in them ends the command before it has joined the
// bus or tried a broker.
void run(const Args &a, const CLI::App &cmd)
{
    // A bridge runs for days and its lines are read long after.
    stamp_lines();
    Settings s;
    s.site = a.site.empty() ? default_site() : a.site;
    if (std::string why = site_problem(s.site); !why.empty())
        usage_error((a.site.empty() ? "the host name as site: " : "--site: ") + why);
    // The default has two levels, as --federate demands below; a --prefix of one level is fine
    // without it.
    std::string prefix = a.prefix.empty() ? "zorv/" + site_level(s.site) : a.prefix;
    if (std::string why = prefix_problem(prefix); !why.empty())
        usage_error("--prefix: " + why);
    if (a.federate && !federation_filter(prefix))
        usage_error("--federate needs a prefix of two levels or more (PARENT/SITE)");
    if (std::string why = prefix_warning(prefix); !why.empty())
        warn(why);
    s.topics = Topics(prefix);
    s.allow_send = a.allow_send;
    s.federate = a.federate;
    // Together these three checks leave --federate with exactly one of the key file and
    // --federate-unsigned. A key file without --federate is allowed: this bridge then signs what
    // it publishes for the other sites but takes nothing from them.
    if (a.federate_unsigned && !a.federate)
        usage_error("--federate-unsigned goes with --federate");
    if (a.federate_unsigned && !a.federation_key_file.empty())
        usage_error("--federate-unsigned and --federation-key-file exclude each other");
    if (a.federate && !a.federate_unsigned && a.federation_key_file.empty())
        usage_error("--federate needs --federation-key-file, the key that the federated sites "
                    "share (or --federate-unsigned, which lets any client of the broker send on "
                    "this bus)");
    if (!a.federation_key_file.empty())
        s.federation_key = read_key_file(a.federation_key_file, !chatty(a.bus));
    // The filter can be dereferenced here because unsigned implies --federate, and --federate was
    // refused above for a prefix that has no filter.
    if (a.federate_unsigned)
        say("WARNING: federating unsigned (--federate-unsigned): any client that may publish to " +
            *federation_filter(prefix) +
            " puts messages of any source on this bus, signed there with the bus key if the "
            "bridge holds one");
    s.queue = a.queue;
    s.queue_bytes = a.queue_bytes;
    s.max_devices = a.max_devices;
    s.forget = a.forget;
    s.state_file = a.state_file;
    // Asks whether the option was given, not whether its text is empty: it may come without a
    // value, which means the default prefix. When it is absent, s.homeassistant stays unset.
    if (cmd.count("--homeassistant") > 0) {
        s.homeassistant = a.homeassistant.empty() ? "homeassistant" : a.homeassistant;
        if (std::string why = prefix_problem(*s.homeassistant); !why.empty())
            usage_error("--homeassistant: " + why);
    }
    s.verbose = a.bus.verbose;
    s.quiet = !chatty(a.bus);
    s.address = a.as.empty() ? site_address(s.site) : a.as;
    Security sec = resolve_security(a.bus);
    s.max_age = sec.max_age;
    // With a key, what the bridge puts on the bus is signed unless told.
    uint32_t send_cipher = sec.send_cipher;
    BrokerOptions broker = broker_options(a, cmd, s);

    tell_bus(a.bus, sec);
    StopSignals stop;
    zorv::Bus bus = join_bus(a.bus, sec.key);
    // BusSide::read goes on until a batch comes back short, so after a full batch it may read an
    // empty queue. That read must return at once, or the MQTT session would wait for the next
    // datagram. The flags are fetched first to keep those already set.
    int flags = fcntl(bus.fd(), F_GETFL);
    fcntl(bus.fd(), F_SETFL, flags | O_NONBLOCK);
    // A burst on the bus waits while the broker takes what came before it.
    deepen_receive_queue(bus.fd());
    // Port 0 lets the system choose a free port. BusSide recognises the bridge's own datagrams by
    // that port together with a local address, so the sender must not share the port of the bus.
    BusOptions out_options = a.bus;
    out_options.port = "0";
    zorv::Bus sender = join_bus(out_options, sec.key);
    Mqtt mqtt(std::move(broker));
    // Copied before s is moved: the order in which arguments are evaluated is unspecified, so
    // s.address could already be empty when bridge_device is called.
    std::string addr = s.address;
    Bridge bridge(std::move(s), bus, sender, bridge_device(addr, sec, send_cipher), send_cipher,
                  mqtt);

    // Declared after bridge, which its callback refers to, so that it is destroyed first.
    std::optional<MetricsServer> metrics;
    if (!a.metrics.empty())
        metrics.emplace(parse_metrics_address(a.metrics), [&bridge] { return bridge.metrics(); });

    // Carries what poll said of the MQTT socket into the next turn, where service acts on it.
    bool mqtt_ready = false;
    // The signal descriptor is read only when poll says a signal came: not
    // a system call per turn of the loop.
    bool stopping = false;
    std::vector<pollfd> fds;
    // Each turn drives the MQTT session, does the timed work and drains what waits for the broker,
    // and only then sleeps in poll. The entries of fds have fixed places: 0 the bus, 1 the stop
    // signals, 2 MQTT, and from 3 on those of the metrics server.
    while (!stopping) {
        double now = monotonic_now();
        mqtt.service(now, mqtt_ready);
        bridge.tick(now, wall_now());
        bridge.drain();
        // A descriptor of -1 is passed over by poll.
        fds = {{bus.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}, {mqtt.fd(), POLLIN, 0}};
        // Asked for only while there is something to write: a socket is writable most of the time,
        // and poll would return at once on every turn.
        if (mqtt.want_write())
            fds[2].events |= POLLOUT;
        if (metrics)
            metrics->add_fds(fds);
        // The longest sleep, so that the timed work gets its turn about four times a second on a
        // silent bus. A reconnection due sooner shortens it, and with messages still to drain poll
        // only looks and does not wait.
        double wait = 0.25;
        if (!mqtt.connected())
            wait = std::min(wait, mqtt.next_attempt_in(now));
        if (bridge.can_drain())
            wait = 0;
        int n = poll(fds.data(), fds.size(), static_cast<int>(wait * 1000));
        // A signal that interrupts poll is no failure. n is then -1, so each test of n > 0 below
        // fails, no revents is read, and the loop starts another turn.
        if (n < 0 && errno != EINTR)
            runtime_error(std::string("poll: ") + std::strerror(errno));
        // Any event counts, not just POLLIN: an error or a hang-up must reach service too.
        mqtt_ready = n > 0 && fds[2].fd >= 0 && fds[2].revents != 0;
        if (n > 0 && fds[1].revents != 0)
            stopping = stop.stopped();
        if (n > 0 && (fds[0].revents & POLLIN) != 0)
            bridge.read_bus();
        // The 3 is the index of the first metrics descriptor and must change with the fixed
        // entries of fds. The time is read anew because poll may have slept since now was taken.
        if (metrics)
            metrics->service(fds, 3, monotonic_now());
    }
    // Reached when a stop signal ended the loop, while the bus, the sender and the MQTT session
    // are all still open.
    bridge.finish();
}

} // namespace

// Declares the subcommand; the work happens in the callback, which CLI11 calls while parsing,
// after this function has returned. The options write through references into args, so it is
// shared and the callback holds on to it. status is captured by reference and has to outlive the
// parsing.
void register_bridge(CLI::App &app, int &status)
{
    auto args = std::make_shared<Args>();
    auto *cmd = app.add_subcommand("bridge", "Carry the bus to and from an MQTT broker");
    // One value per --broker, since an option bound to a vector would otherwise swallow the words
    // after it. A comma-separated list arrives as one string, and parse_brokers takes it from
    // there.
    cmd->add_option("--broker", args->brokers,
                    "Broker as HOST[:PORT], mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; repeat it "
                    "or give a comma-separated list for failover (default: localhost)")
        ->allow_extra_args(false);
    cmd->add_option("--site", args->site, "Name of this site (default: the host name)");
    cmd->add_option("--prefix", args->prefix, "Topic prefix (default: zorv/SITE)");
    cmd->add_option("--user", args->user, "User name on the broker");
    cmd->add_option("--password-file", args->password_file, "File holding the password for --user");
    cmd->add_option("--cafile", args->cafile, "CA certificates of the broker: TLS on");
    cmd->add_option("--cert", args->cert, "Client certificate for TLS (with --cert-key)");
    cmd->add_option("--cert-key", args->cert_key, "Private key of the client certificate");
    cmd->add_option("--client-id", args->client_id, "MQTT client id (default: zorv-bridge-SITE)");
    cmd->add_option("--keepalive", args->keepalive,
                    "Seconds after which a broker that answers nothing is left")
        ->capture_default_str()
        ->check(CLI::Range(5, 3600));
    cmd->add_option("--will-delay", args->will_delay,
                    "Seconds an MQTT 5 broker holds the will back, so that a bridge back within "
                    "them never reads offline (0: at once)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600));
    cmd->add_flag("--allow-send", args->allow_send,
                  "Send on the bus what is published to PREFIX/send");
    cmd->add_flag("--federate", args->federate,
                  "Send on the bus what the bridges of the other sites publish, signed under "
                  "--federation-key-file");
    cmd->add_option("--federation-key-file", args->federation_key_file,
                    "Key that the federated sites share (64 hex digits): signs what this bridge "
                    "publishes, and --federate takes only what verifies under it");
    cmd->add_flag("--federate-unsigned", args->federate_unsigned,
                  "With --federate, take what is published unsigned: any client of the broker "
                  "then sends on this bus");
    // Checked while parsing, which is why run uses the address without a check of its own.
    cmd->add_option("--as", args->as,
                    "Own address (default: one made from the site, the same at every start)")
        ->check(validator(address_problem));
    cmd->add_option("--queue", args->queue, "Messages kept while the broker is away")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    // Both bounds are spelled as size_t: Range takes a single type, and 1 << 40 does not fit an
    // int.
    cmd->add_option("--queue-bytes", args->queue_bytes,
                    "Bytes of messages kept while the broker is away")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{65536}, std::size_t{1} << 40));
    cmd->add_option("--max-devices", args->max_devices, "Devices tracked at most")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    cmd->add_option("--forget", args->forget,
                    "Seconds after which an offline device is removed from the broker")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 1.0e9));
    cmd->add_option("--state-file", args->state_file,
                    "Keep the device table in FILE too: read at start, written as it changes "
                    "and at the stop (for a broker that a restart cannot read back)")
        ->type_name("FILE");
    cmd->add_option("--homeassistant", args->homeassistant,
                    "Publish Home Assistant discovery under PREFIX (default: homeassistant)")
        ->expected(0, 1)
        ->type_name("[PREFIX]");
    cmd->add_option("--config", args->config_file,
                    "File of settings, one \"option = value\" a line (a site's "
                    "/etc/zorv/bridge-SITE.conf); the command line wins over it")
        ->type_name("FILE");
    cmd->add_option("--metrics", args->metrics,
                    "Serve the counters to Prometheus on HOST:PORT, or PORT on 127.0.0.1")
        ->type_name("[HOST:]PORT");
    add_bus_options(*cmd, args->bus, kAllBusOptions);
    // The settings file is applied first, so that both --show-config and run see the merged
    // values. Showing them returns before run, so none of its checks are made and no socket is
    // opened.
    cmd->callback([args, cmd, &status] {
        std::vector<SettingSource> sources = apply_settings(*cmd, args->config_file);
        status = 0;
        if (args->bus.show_config) {
            print_settings(*cmd, sources);
            return;
        }
        run(*args, *cmd);
    });
}

} // namespace zorvtool
