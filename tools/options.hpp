// SPDX-License-Identifier: MIT
// options.hpp - the options that every bus subcommand takes, and what they
// come to: the bus, its key, and the tool's own device record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "zorv.hpp"

namespace zorvtool {

// Defaults of the bus that the tool joins.
inline constexpr const char *kDefaultGroup = "239.255.77.77";
inline constexpr const char *kDefaultPort = "7477";

// The common options as given on the command line.
struct BusOptions {
    std::string group = kDefaultGroup;
    std::string port = kDefaultPort;
    int hops = 1;
    bool no_loop = false;
    std::string key_file;
    std::string passphrase_file;
    std::string cipher = "none";
    std::string accept;
    int64_t max_age = 0;
    bool verbose = false;
    // Set by add_bus_options, to tell given options from defaults.
    CLI::Option *cipher_opt = nullptr;
    CLI::Option *accept_opt = nullptr;
    CLI::Option *max_age_opt = nullptr;
};

// Adds the common options to a subcommand.
void add_bus_options(CLI::App &cmd, BusOptions &options);

// What the common options come to once the key files are read.
struct Security {
    std::optional<zorv::Key> key;
    uint32_t send_cipher = Zorv_CIPHER_NONE; // from --cipher
    uint32_t accept = Zorv_CIPHER_NONE;      // from --accept, or its default
    int64_t max_age = 0;                     // from --max-age
    bool cipher_given = false;
    bool accept_given = false;
    bool max_age_given = false;
};

// Reads the key or pass-phrase file and checks the cipher options; usage
// errors for anything wrong with them.
Security resolve_security(const BusOptions &options);

// Joins the bus with the key; a run-time error with the library's log line
// when that fails. With --verbose the library logs on stderr afterwards.
zorv::Bus join_bus(const BusOptions &options, const std::optional<zorv::Key> &key);

// The code of a cipher name, or a usage error naming the option.
uint32_t parse_cipher(const std::string &name, const std::string &what);
// The set of codes in a comma list of cipher names, or a usage error.
uint32_t parse_cipher_list(const std::string &list, const std::string &what);
// Names of the codes in a set, comma-separated.
std::string cipher_list_text(uint32_t set);

// Usage errors for an address that is not 36 bytes and a device type
// without the "prefix.suffix" shape.
void check_address(const std::string &addr, const std::string &what);
void check_devtype(const std::string &type, const std::string &what);

// The tool's own device record: address (random when empty), type and the
// ciphers and age of sec.
zorv::Device tool_device(std::string addr, const std::string &devType, const Security &sec);

} // namespace zorvtool
