// SPDX-License-Identifier: MIT
// options.cpp - the common bus options.
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <sys/socket.h>

#include "common.hpp"
#include "keys.hpp"

namespace zorvtool {

// Turns the shared command-line options into what the subcommands work with: a Security, a joined
// bus and a device record. add_bus_options binds the options to the fields of o, so o must stay in
// place until parsing is done. resolve_security then reads the key and settles the ciphers;
// join_bus takes that key, and tool_device the whole Security. Bad input ends in usage_error, a
// failed join in runtime_error.
void add_bus_options(CLI::App &cmd, BusOptions &o)
{
    cmd.add_option("--group", o.group, "Multicast group of the bus")->capture_default_str();
    cmd.add_option("--port", o.port, "UDP port of the bus")->capture_default_str();
    cmd.add_option("--hops", o.hops, "Multicast hop limit")
        ->capture_default_str()
        ->check(CLI::Range(0, 255));
    cmd.add_flag("--no-loop", o.no_loop, "Do not loop own datagrams back to this host");
    auto *key =
        cmd.add_option("--key-file", o.key_file, "File holding the bus key (64 hex digits)");
    auto *phrase = cmd.add_option("--passphrase-file", o.passphrase_file,
                                  "File holding the pass phrase that the bus key derives from");
    // With both refused at parsing, resolve_security need not choose between two keys.
    key->excludes(phrase);
    o.cipher_opt = cmd.add_option("--cipher", o.cipher, "Cipher of what it sends: none|hmac-sha256")
                       ->capture_default_str();
    o.accept_opt = cmd.add_option(
        "--accept", o.accept,
        "Comma list of the ciphers it takes (default: none,hmac-sha256 with a key, else none)");
    o.max_age_opt = cmd.add_option("--max-age", o.max_age,
                                   "Largest accepted age of a message in seconds (0: no check)")
                        ->capture_default_str()
                        ->check(CLI::NonNegativeNumber);
    cmd.add_flag("--verbose", o.verbose, "Log the library's messages and more on stderr");
}

uint32_t parse_cipher(const std::string &name, const std::string &what)
{
    auto code = zorv::cipher_code(name);
    if (!code)
        usage_error(what + ": unknown cipher \"" + name + "\" (none or hmac-sha256)");
    return *code;
}

uint32_t parse_cipher_list(const std::string &list, const std::string &what)
{
    uint32_t set = 0;
    // Codes combine as bits, so a repeated name changes nothing: "none,none" gives the same set as
    // "none".
    for (const std::string &name : split_list(list))
        set |= parse_cipher(name, what);
    if (set == 0)
        usage_error(what + ": no cipher given");
    return set;
}

std::string cipher_list_text(uint32_t set)
{
    std::string out;
    // Walking a fixed list makes the order independent of how the set was typed. Bits outside
    // these two are passed over, and 0 gives empty text.
    for (uint32_t code : {Zorv_CIPHER_NONE, Zorv_CIPHER_HMAC_SHA256})
        if ((set & code) != 0)
            out += (out.empty() ? "" : ",") + std::string(zorv::cipher_name(code));
    return out;
}

Security resolve_security(const BusOptions &o)
{
    Security sec;
    // The null tests cover a BusOptions that did not go through add_bus_options. count() tells a
    // typed value from a default even when the two are equal.
    sec.cipher_given = o.cipher_opt != nullptr && o.cipher_opt->count() > 0;
    sec.accept_given = o.accept_opt != nullptr && o.accept_opt->count() > 0;
    sec.max_age_given = o.max_age_opt != nullptr && o.max_age_opt->count() > 0;
    sec.send_cipher = parse_cipher(o.cipher, "--cipher");
    if (!o.key_file.empty())
        sec.key = read_key_file(o.key_file);
    else if (!o.passphrase_file.empty())
        sec.key = key_from_passphrase(read_passphrase_file(o.passphrase_file));
    // The key must be read first, as the default depends on it. An explicit but empty --accept
    // goes to parse_cipher_list and is an error, not the default.
    sec.accept = sec.accept_given ? parse_cipher_list(o.accept, "--accept")
                 : sec.key        ? Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256
                                  : Zorv_CIPHER_NONE;
    sec.max_age = o.max_age;
    if (sec.send_cipher == Zorv_CIPHER_HMAC_SHA256 && !sec.key)
        usage_error("--cipher hmac-sha256 needs --key-file or --passphrase-file");
    // Concerns an explicit --accept, since the default adds the signed cipher only when there is a
    // key.
    if ((sec.accept & Zorv_CIPHER_HMAC_SHA256) != 0 && !sec.key)
        usage_error("--accept hmac-sha256 needs --key-file or --passphrase-file");
    return sec;
}

zorv::Bus join_bus(const BusOptions &o, const std::optional<zorv::Key> &key)
{
    std::optional<zorv::Bus> bus;
    std::string why;
    {
        // The block ends the capture before the reason is reported and before --verbose redirects
        // the log.
        LogCapture log;
        bus = zorv::Bus::join(o.group.c_str(), o.port.c_str(), o.hops, !o.no_loop, key);
        why = log.joined();
    }
    if (!bus)
        runtime_error("cannot join the bus " + o.group + " port " + o.port + ": " +
                      (why.empty() ? "no reason given" : why));
    // Every device that a query concerns answers it at once: room for the
    // burst from a bus of hundreds (the system caps it at net.core.rmem_max).
    int room = 1 << 20;
    setsockopt(bus->fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (o.verbose)
        Zorv_error_log = stderr;
    return std::move(*bus);
}

void check_address(const std::string &addr, const std::string &what)
{
    if (addr.size() != Zorv_ADDR_LEN)
        usage_error(what + ": an address is 36 bytes, \"" + addr + "\" has " +
                    std::to_string(addr.size()));
}

void check_devtype(const std::string &type, const std::string &what)
{
    // The first dot needs text on both sides: "zorv.monitor" passes, while ".monitor", "zorv." and
    // "zorv" do not. Further dots are not looked at.
    std::size_t dot = type.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == type.size())
        usage_error(what + ": a device type is prefix.suffix, not \"" + type + "\"");
}

zorv::Device tool_device(std::string addr, const std::string &devType, const Security &sec)
{
    if (addr.empty())
        addr = random_address();
    zorv::DeviceConfig config;
    config.addr = std::move(addr);
    config.devType = devType;
    // resolve_security lets accept hold the signed cipher only with a key, so the enabled set
    // stays within the supported one.
    config.supportedCiphers = Zorv_CIPHER_NONE | (sec.key ? Zorv_CIPHER_HMAC_SHA256 : 0u);
    config.enabledCiphers = sec.accept;
    config.sendCipher = sec.send_cipher;
    config.timestampAge = sec.max_age;
    return std::move(*zorv::Device::create(std::move(config)));
}

} // namespace zorvtool
