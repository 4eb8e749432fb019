// SPDX-License-Identifier: MIT
// table.cpp - aligned columns.
#include "table.hpp"

#include <algorithm>

namespace zorvtool {

// Turns rows of cells into the lines of a text table. fitting picks the columns worth showing in a
// given width and aligned pads the cells; both take a column as wide as its longest cell and put
// two spaces between columns, so that gap must change in both together. Rows may differ in length.
std::vector<std::string> aligned(const std::vector<Row> &rows)
{
    std::vector<std::size_t> width;
    for (const Row &row : rows) {
        width.resize(std::max(width.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    }
    std::vector<std::string> lines;
    for (const Row &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The first pass made width[i] at least as large as this cell, so the subtraction
            // cannot wrap: a cell of 4 in a column of 7 gets 5 spaces.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace zorvtool
