// SPDX-License-Identifier: MIT
// table.hpp - rows of text cells as lines with aligned columns.
#pragma once

#include <string>
#include <vector>

namespace zorvtool {

using Row = std::vector<std::string>;

// One line per row, each cell padded to the widest of its column and two
// spaces apart; the last cell is not padded. Cells count as wide as their
// bytes, so they should be printable ASCII or escaped.
std::vector<std::string> aligned(const std::vector<Row> &rows);

// The columns of rows that fit in width, taken by priority: keep lists
// column indexes, most important first. The columns kept stay in their
// order; the first of keep is kept even when it alone is wider.
std::vector<Row> fitting(const std::vector<Row> &rows, const std::vector<std::size_t> &keep,
                         std::size_t width);

} // namespace zorvtool
