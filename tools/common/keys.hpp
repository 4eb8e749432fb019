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
// Usage error when it cannot be read or holds anything else; a warning,
// unless quiet, when others may read it.
zorv::Key read_key_file(const std::string &path, bool quiet);

// The pass phrase in a file, without one trailing newline.
std::string read_passphrase_file(const std::string &path, bool quiet);

// The pass phrase on standard input: on a terminal asked for twice without
// echo (the echo comes back also on SIGINT and SIGTERM), otherwise the
// whole input without one trailing newline.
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

} // namespace zorvtool
