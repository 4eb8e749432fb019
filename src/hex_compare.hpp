// SPDX-License-Identifier: MIT
// hex_compare.hpp - the check of a signature's hexadecimal digits against a
// digest, in constant time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv::detail {

// True exactly when the 2 * n characters at hex are hexadecimal digits of
// either case that encode the n bytes at expected. Decodes and compares in
// one pass, with no branch and no memory index that depends on the bytes
// of expected: its time does not tell where a claimed signature first
// differs from the real one. (What hex holds is the sender's, and known.)
bool hex_equals(const char *hex, const uint8_t *expected, std::size_t n) noexcept;

} // namespace zorv::detail
