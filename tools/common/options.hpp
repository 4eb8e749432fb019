// SPDX-License-Identifier: MIT
// options.hpp - the bus options of the subcommands, and what they come to:
// the bus, its key and what is accepted, and the tool's own device record.
// Each subcommand takes only the options that mean something for it.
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
// With a key, messages older than this are refused unless --max-age says
// otherwise: long enough for clocks a little apart, short for a replay.
inline constexpr int64_t kSignedMaxAge = 60;

// Groups of bus options, beyond the group, port, interface, --verbose and
// --quiet that every bus subcommand takes.
enum BusFeature : unsigned {
    kKeyOptions = 1u << 0,    // --key-file, --passphrase-file
    kAcceptOptions = 1u << 1, // --accept, --max-age (what is taken in)
    kHopsOption = 1u << 2,    // --hops (how far what goes out goes)
    kLoopOption = 1u << 3,    // --no-loop (whether it comes back to this host)
    kCipherOption = 1u << 4,  // --cipher (how what goes out is signed)
    kSendOptions = kHopsOption | kLoopOption,
    kReceiving = kKeyOptions | kAcceptOptions,
    kSending = kKeyOptions | kSendOptions | kCipherOption,
    kAllBusOptions = kReceiving | kSending,
};

// The bus options as given on the command line.
struct BusOptions {
    std::string group = kDefaultGroup;
    std::string port = kDefaultPort;
    std::string interface;
    int hops = 1;
    bool no_loop = false;
    std::string key_file;
    std::string passphrase_file;
    std::string cipher;
    std::string accept;
    int64_t max_age = 0;
    bool verbose = false;
    bool quiet = false;
    bool show_config = false;
    unsigned features = 0;
    // Set by add_bus_options, to tell given options from defaults.
    CLI::Option *cipher_opt = nullptr;
    CLI::Option *accept_opt = nullptr;
    CLI::Option *max_age_opt = nullptr;
};

// Adds the bus options of features to a subcommand.
void add_bus_options(CLI::App &cmd, BusOptions &options, unsigned features);

// What the bus options come to once the key files are read. With a key,
// the defaults are signed: send hmac-sha256, accept only hmac-sha256,
// refuse what is older than kSignedMaxAge seconds.
struct Security {
    std::optional<zorv::Key> key;
    uint32_t send_cipher = Zorv_CIPHER_NONE; // from --cipher, or its default
    uint32_t accept = Zorv_CIPHER_NONE;      // from --accept, or its default
    int64_t max_age = 0;                     // from --max-age, or its default
    bool cipher_given = false;
    bool accept_given = false;
    bool max_age_given = false;
};

// Checks the group against the interface, reads the key or pass-phrase
// file and settles the ciphers; usage errors for anything wrong with them.
Security resolve_security(const BusOptions &options);

// Joins the bus (on the interface, when given) with the key; a run-time
// error naming the library's code when that fails. With --verbose the
// library's log lines are shown on stderr afterwards.
zorv::Bus join_bus(const BusOptions &options, const std::optional<zorv::Key> &key);

// Says on stderr which group, port and interface a subcommand uses: with
// --verbose, or always when stderr is a terminal; never with --quiet.
void tell_bus(const BusOptions &options, const Security &sec);

// Whether informational lines go to stderr (not with --quiet).
inline bool chatty(const BusOptions &options) { return !options.quiet; }

// The tool's own device record: address (random when empty), type and the
// ciphers and age of sec; sending with send_cipher.
zorv::Device tool_device(std::string addr, const std::string &devType, const Security &sec,
                         uint32_t send_cipher);

} // namespace zorvtool
