// SPDX-License-Identifier: MIT
// options.cpp - the bus options.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <unistd.h>
#include <sys/socket.h>

#include "common.hpp"
#include "keys.hpp"
#include "validate.hpp"

namespace zorvtool {

// Turns a subcommand's bus options into a joined bus and a device record. add_bus_options binds
// the flags to the fields of one BusOptions, which the parser then fills; resolve_security settles
// the key, ciphers and age limit from them, and join_bus and tool_device hand the results to the
// library. CLI11 keeps references to the bound fields, so that BusOptions must stay in place until
// parsing is over. resolve_security counts how often options were given, so it has to run after
// parsing.
void add_bus_options(CLI::App &cmd, BusOptions &o, unsigned features)
{
    o.features = features;
    cmd.add_option("-g,--group", o.group, "Multicast group of the bus (IPv4 or IPv6, in full)")
        ->type_name("GROUP")
        ->capture_default_str()
        ->check(validator(group_problem));
    cmd.add_option("-p,--port", o.port, "UDP port of the bus (1-65535)")
        ->type_name("PORT")
        ->capture_default_str()
        ->check(validator(port_problem));
    cmd.add_option("-i,--interface", o.interface,
                   "Network interface to use (default: the system's choice)")
        ->type_name("NAME");
    // A feature left out keeps its field's default, and join_bus reads the field all the same:
    // without these two options it uses 1 hop and leaves looping on.
    if ((features & kHopsOption) != 0)
        cmd.add_option("--hops", o.hops, "Multicast hop limit (0-255)")
            ->type_name("N")
            ->capture_default_str()
            ->check(number_validator(0, 255, "a hop limit"));
    if ((features & kLoopOption) != 0)
        cmd.add_flag("--no-loop", o.no_loop, "Do not loop own datagrams back to this host");
    if ((features & kKeyOptions) != 0) {
        auto *key = cmd.add_option("-k,--key-file", o.key_file,
                                   "File holding the bus key (64 hex digits); it makes the "
                                   "defaults signed")
                        ->type_name("FILE");
        auto *phrase = cmd.add_option("--passphrase-file", o.passphrase_file,
                                      "File holding the pass phrase that the bus key derives from")
                           ->type_name("FILE");
        // CLI11 applies an exclusion both ways, so at most one key source is set and the order in
        // which resolve_security tests them does not matter.
        key->excludes(phrase);
    }
    if ((features & kCipherOption) != 0)
        o.cipher_opt = cmd.add_option("--cipher", o.cipher,
                                      "Cipher of what it sends: none|hmac-sha256 (default: "
                                      "hmac-sha256 with a key, else none)")
                           ->type_name("CIPHER")
                           ->check(validator(cipher_problem));
    if ((features & kAcceptOptions) != 0) {
        o.accept_opt = cmd.add_option("--accept", o.accept,
                                      "Comma list of the ciphers it takes (default: hmac-sha256 "
                                      "with a key, else none)")
                           ->type_name("LIST")
                           ->check(cipher_list_validator());
        // The option's pointer is kept because 0 is a valid age: the value alone cannot tell
        // "--max-age 0" from an option not given.
        o.max_age_opt = cmd.add_option("--max-age", o.max_age,
                                       "Largest accepted age of a message in seconds, 0: no "
                                       "check (default: 60 with a key, else 0)")
                            ->type_name("SECONDS")
                            ->check(number_validator(0, 31536000, "whole seconds"));
    }
    auto *verbose = cmd.add_flag("-v,--verbose", o.verbose,
                                 "Say more on stderr: the library's log lines, what is refused");
    cmd.add_flag("-q,--quiet", o.quiet, "Print nothing on stderr but errors")->excludes(verbose);
    cmd.add_flag("--show-config", o.show_config,
                 "Print the bus settings in force, each with where it comes from (the command "
                 "line, a configuration file or the default), and exit");
}

// Each setting is settled on its own: a given option wins, otherwise the default depends on
// whether a key was read. A key file with "--accept none" still sends hmac-sha256 and still
// refuses messages older than 60 seconds.
Security resolve_security(const BusOptions &o)
{
    // A link-local address means something only on one link, so the choice of interface cannot be
    // left open.
    if (group_is_link_local(o.group) && o.interface.empty())
        usage_error("--group: the link-local group " + o.group + " needs --interface");
    Security sec;
    // The pointer is null when the subcommand did not register the option, which counts as not
    // given.
    sec.cipher_given = o.cipher_opt != nullptr && o.cipher_opt->count() > 0;
    sec.accept_given = o.accept_opt != nullptr && o.accept_opt->count() > 0;
    sec.max_age_given = o.max_age_opt != nullptr && o.max_age_opt->count() > 0;
    if (!o.key_file.empty())
        sec.key = read_key_file(o.key_file, o.quiet);
    else if (!o.passphrase_file.empty())
        sec.key = key_from_passphrase(read_passphrase_file(o.passphrase_file, o.quiet));
    // One cipher's code also serves as an accept set with that single member. The key must be read
    // before this line.
    uint32_t signed_default = sec.key ? Zorv_CIPHER_HMAC_SHA256 : Zorv_CIPHER_NONE;
    sec.send_cipher = sec.cipher_given ? cipher_code_of(o.cipher) : signed_default;
    sec.accept = sec.accept_given ? cipher_set_of(split_list(o.accept)) : signed_default;
    // With a key, no option gives 60 and "--max-age 0" gives 0, which turns the age check off.
    sec.max_age = sec.max_age_given ? o.max_age : sec.key ? kSignedMaxAge : 0;
    if (sec.send_cipher == Zorv_CIPHER_HMAC_SHA256 && !sec.key)
        usage_error("--cipher hmac-sha256 needs --key-file or --passphrase-file");
    // Tests one bit rather than equality, so a list naming hmac-sha256 beside none also needs a
    // key.
    if ((sec.accept & Zorv_CIPHER_HMAC_SHA256) != 0 && !sec.key)
        usage_error("--accept hmac-sha256 needs --key-file or --passphrase-file");
    return sec;
}

zorv::Bus join_bus(const BusOptions &o, const std::optional<zorv::Key> &key)
{
    // Filled by position, so the order must match BusConfig's members. The flag is inverted, and
    // the last member is the key list, left empty without a key.
    zorv::BusConfig config{o.group, o.port, o.hops, !o.no_loop, o.interface, {}};
    if (key)
        config.keys.push_back(*key);
    zorv::Error error;
    std::optional<zorv::Bus> bus = zorv::Bus::join(config, &error);
    // The bus is dereferenced below, so runtime_error must not return.
    if (!bus)
        runtime_error("cannot join the bus " + o.group + " port " + o.port +
                      (o.interface.empty() ? "" : " on " + o.interface) + ": " + explain(error));
    // Every device that a query concerns answers it at once: room for the
    // burst from a bus of hundreds (the system caps it at net.core.rmem_max).
    int room = 1 << 20;
    // The result is ignored because the larger buffer is only a help: the bus stays joined without
    // it.
    setsockopt(bus->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    show_library_lines(o.verbose);
    // Returning *bus without the move would ask for a copy, as it is not a plain local variable.
    return std::move(*bus);
}

void tell_bus(const BusOptions &o, const Security &sec)
{
    if (o.quiet || (!o.verbose && isatty(STDERR_FILENO) == 0))
        return;
    std::string line = "group " + o.group + " port " + o.port + ", interface " +
                       (o.interface.empty() ? "of the system's choice" : o.interface);
    // Left out for subcommands without the accept options. An age of 0 means no check, so no limit
    // is named.
    if ((o.features & kAcceptOptions) != 0)
        line += ", accepting " + cipher_list_text(sec.accept) +
                (sec.max_age > 0 ? " up to " + std::to_string(sec.max_age) + " s old" : "");
    say(line);
}

zorv::Device tool_device(std::string addr, const std::string &devType, const Security &sec,
                         uint32_t send_cipher)
{
    if (addr.empty())
        addr = random_address();
    zorv::DeviceConfig config;
    config.addr = std::move(addr);
    config.devType = devType;
    // Supported follows from holding a key, enabled from what is accepted: with a key and the
    // defaults, both ciphers are supported but only hmac-sha256 is enabled.
    config.supportedCiphers = Zorv_CIPHER_NONE | (sec.key ? Zorv_CIPHER_HMAC_SHA256 : 0u);
    config.enabledCiphers = sec.accept;
    // Taken from the parameter, not from sec.send_cipher, so the caller decides which cipher this
    // device sends with.
    config.sendCipher = send_cipher;
    config.timestampAge = sec.max_age;
    return std::move(*zorv::Device::create(std::move(config)));
}

} // namespace zorvtool
