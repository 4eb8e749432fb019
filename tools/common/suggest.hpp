// SPDX-License-Identifier: MIT
// suggest.hpp - the nearest known name to a mistyped one, for "did you
// mean ...?".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvtool {

// The name among known closest to typed in edits, when it is close enough
// to be what was meant (at most a third of its letters, and 3, differ).
std::optional<std::string> nearest(std::string_view typed, const std::vector<std::string> &known);

} // namespace zorvtool
