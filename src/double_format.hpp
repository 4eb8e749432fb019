// SPDX-License-Identifier: MIT
// double_format.hpp - a finite double as printf's "%.17g" writes it in the C
// locale, byte for byte, without the general formatting path for the values
// that messages carry.
#pragma once

#include <cstddef>

namespace zorv::detail {

// Room that format_g17 needs: sign, 17 digits, point, "0.000" and exponent.
inline constexpr std::size_t kG17Room = 32;

// Writes d (finite) into buf (kG17Room bytes) as "%.17g" does; the length.
std::size_t format_g17(double d, char *buf) noexcept;

} // namespace zorv::detail
