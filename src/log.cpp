// SPDX-License-Identifier: MIT
// log.cpp - the log sink and the one writer of its lines.
#include <cstdarg>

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

} // namespace zorv
