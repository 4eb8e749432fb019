// SPDX-License-Identifier: MIT
// keys.hpp - bus keys for the zorv tool: key and pass-phrase files, the
// pass phrase on standard input, random keys and addresses.
#pragma once

#include <cstddef>
#include <string>

#include "common.hpp"
#include "zorv.hpp"

namespace zorvtool {

// The key in a file of 64 hex digits (an optional trailing newline).
// Usage error when it cannot be read or holds anything else.
zorv::Key read_key_file(const std::string &path);

// The pass phrase in a file, without one trailing newline.
std::string read_passphrase_file(const std::string &path);

// The pass phrase on standard input: prompted for and read without echo
// on a terminal, otherwise the whole input without one trailing newline.
std::string read_passphrase_stdin();

// The key derived from a pass phrase (which must not be empty).
zorv::Key key_from_passphrase(const std::string &phrase);

// 64 lower-case hex digits.
std::string key_hex(const zorv::Key &key);

// Bytes from the kernel's random source.
void fill_random(void *buf, std::size_t len);
zorv::Key random_key();

// A fresh random address in the usual 36-byte form
// (xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx).
std::string random_address();

// The keygen subcommand.
void register_keygen(CLI::App &app, int &status);

} // namespace zorvtool
