// SPDX-License-Identifier: MIT
// settings.hpp - the tool's configuration files: defaults of the bus
// settings for every command (/etc/zorv/zorv.conf, then the user's own
// $XDG_CONFIG_HOME/zorv/zorv.conf), and a file of any options of one
// command (bridge --config). Each line is "name = value", name a long
// option without its dashes; "#" starts a comment. The command line wins
// over every file, the user's file over the system's.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
} // namespace CLI

namespace zorvtool {

// The settings that zorv.conf may hold: the bus options of every command.
inline constexpr const char *kBusSettings[] = {"group", "port", "interface", "hops", "key-file"};

// Where a setting in force came from: "command line", "FILE:LINE" or
// "default".
struct SettingSource {
    std::string name;
    std::string from;
};

// The system's file, or the one that ZORV_SYSTEM_CONFIG names instead
// (empty: none).
std::string system_config_path();
// $XDG_CONFIG_HOME/zorv/zorv.conf, or ~/.config/zorv/zorv.conf; empty
// without either.
std::string user_config_path();

// Puts the settings of the files into the options of cmd that the command
// line left unset: first own_file (when not empty), which may set any
// option of cmd, then the user's and the system's zorv.conf, which may set
// only the bus settings (those that cmd has). Usage errors name the file
// and line. Returns where each bus setting of cmd, and each option set
// from own_file, came from.
std::vector<SettingSource> apply_settings(CLI::App &cmd, const std::string &own_file);

// Prints the settings in force, one "name = value (from)" a line, for
// --show-config.
void print_settings(const CLI::App &cmd, const std::vector<SettingSource> &sources);

} // namespace zorvtool
