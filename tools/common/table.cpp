// SPDX-License-Identifier: MIT
// table.cpp - aligned columns.
#include "table.hpp"

#include <algorithm>

namespace zorvtool {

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
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Row> fitting(const std::vector<Row> &rows, const std::vector<std::size_t> &keep,
                         std::size_t width)
{
    auto column_width = [&](std::size_t c) {
        std::size_t w = 0;
        for (const Row &row : rows)
            if (c < row.size())
                w = std::max(w, row[c].size());
        return w;
    };
    std::vector<bool> kept;
    std::size_t used = 0;
    for (std::size_t c : keep) {
        std::size_t need = column_width(c) + (used == 0 ? 0 : 2);
        if (used != 0 && used + need > width)
            continue; // a narrower column of less weight may still fit
        kept.resize(std::max(kept.size(), c + 1), false);
        kept[c] = true;
        used += need;
    }
    std::vector<Row> out;
    for (const Row &row : rows) {
        Row r;
        for (std::size_t c = 0; c < row.size(); ++c)
            if (c < kept.size() && kept[c])
                r.push_back(row[c]);
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace zorvtool
