// SPDX-License-Identifier: MIT
// validate.hpp - the one check of each kind of value that the tool takes,
// for the command line and the configuration file alike. Each check says
// what is wrong with a value (empty when nothing is); the option parser
// puts the option's name in front, the configuration reader the file's and
// the key's, so that every failure is one line naming where the value was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace zorvtool {

// What is wrong with a value; empty when nothing is.
using Problem = std::string;

Problem port_problem(std::string_view value);
Problem group_problem(std::string_view value);
Problem count_problem(std::string_view value);
Problem number_problem(std::string_view value, double min, double max, const char *unit);
Problem address_problem(std::string_view addr);
Problem devtype_problem(std::string_view type);
Problem devtype_list_problem(std::string_view list);
Problem cipher_problem(std::string_view name);
Problem cipher_list_problem(const std::vector<std::string> &names);

// Throws the usage error "what: problem" unless problem is empty.
void require(const Problem &problem, const std::string &what);

// The code of a valid cipher name, and the set of codes of a valid list.
uint32_t cipher_code_of(std::string_view name);
uint32_t cipher_set_of(const std::vector<std::string> &names);
// Names of the codes in a set, comma-separated.
std::string cipher_list_text(uint32_t set);

// Whether a valid group is an IPv6 group of link scope (ff02::/16 and the
// like), which only means something on one interface.
bool group_is_link_local(std::string_view group);

// A validator for the option parser from a check.
CLI::Validator validator(Problem (*check)(std::string_view));
// A finite number from min to max; unit ("seconds") goes into the message.
CLI::Validator number_validator(double min, double max, const char *unit);
// A comma list of cipher names.
CLI::Validator cipher_list_validator();

} // namespace zorvtool
