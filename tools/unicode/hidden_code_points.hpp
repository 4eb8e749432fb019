// SPDX-License-Identifier: MIT
// hidden_code_points.hpp - written by scripts/hidden-code-points.py from
// Unicode 15.0.0 (Debian's unicode-data); do not edit by hand.
// The format characters (Cf) and the default-ignorable code points, as
// sorted, disjoint, inclusive ranges.
#pragma once

namespace zorvtool {

// One range a line, as written.
// clang-format off
inline constexpr char32_t kHiddenCodePoints[][2] = {
    {0x00ad, 0x00ad},
    {0x034f, 0x034f},
    {0x0600, 0x0605},
    {0x061c, 0x061c},
    {0x06dd, 0x06dd},
    {0x070f, 0x070f},
    {0x0890, 0x0891},
    {0x08e2, 0x08e2},
    {0x115f, 0x1160},
    {0x17b4, 0x17b5},
    {0x180b, 0x180f},
    {0x200b, 0x200f},
    {0x202a, 0x202e},
    {0x2060, 0x206f},
    {0x3164, 0x3164},
    {0xfe00, 0xfe0f},
    {0xfeff, 0xfeff},
    {0xffa0, 0xffa0},
    {0xfff0, 0xfffb},
    {0x110bd, 0x110bd},
    {0x110cd, 0x110cd},
    {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a},
    {0xe0000, 0xe0fff},
};
// clang-format on

} // namespace zorvtool
