// SPDX-License-Identifier: MIT
// log.cpp - the log sink and the one writer of its lines.
#include <cstdarg>
#include <cstring>

#include "internal.hpp"

FILE *Zorv_error_log = nullptr;

namespace zorv::detail {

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

const char *error_text(int err) noexcept
{
    // strerror() may share one buffer between threads; this one is the
    // calling thread's own.
    thread_local char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

} // namespace zorv::detail
