// SPDX-License-Identifier: MIT
// log.cpp - the log sink and the small helpers every part uses.
#include <cstdarg>
#include <limits>

#include "internal.hpp"

FILE *Zorv_error_log = nullptr;

namespace zorv {

void log_line(const char *fmt, ...)
{
    FILE *sink = Zorv_error_log;
    if (sink == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(sink, fmt, ap);
    va_end(ap);
}

int64_t saturating_add(int64_t a, int64_t b) noexcept
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

int64_t now_seconds() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

} // namespace zorv
