// SPDX-License-Identifier: MIT
// suggest.cpp - edit distance and the nearest name.
#include "suggest.hpp"

#include <algorithm>
#include <numeric>

namespace zorvtool {

namespace {

// Levenshtein distance, with a swap of two neighbours as one edit.
std::size_t distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> nearest(std::string_view typed, const std::vector<std::string> &known)
{
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const std::string &name : known) {
        std::size_t dist = distance(typed, name);
        bool prefix = name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0;
        if (prefix)
            dist = std::min<std::size_t>(dist, 1);
        if (!best || dist < best_distance) {
            best = name;
            best_distance = dist;
        }
    }
    std::size_t limit = std::min<std::size_t>(3, std::max<std::size_t>(1, typed.size() / 3));
    if (!best || best_distance > limit)
        return std::nullopt;
    return best;
}

} // namespace zorvtool
