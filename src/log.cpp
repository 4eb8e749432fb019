// SPDX-License-Identifier: MIT
// log.cpp - the log sink, the logger and the one writer of their lines.
#include <cstdarg>
#include <cstring>
#include <memory>

#include "boundary.hpp"
#include "internal.hpp"

FILE *Zorv_error_log = nullptr;

namespace {

// Set while no other thread calls in, like Zorv_error_log.
Zorv_logger_fn logger = nullptr;
void *logger_ctx = nullptr;

// Formats the line for the logger and hands it over without its newline.
void to_logger(Zorv_logger_fn fn, void *ctx, int level, int code, const char *fmt, va_list ap)
{
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // A longer line is formatted whole when memory allows, else cut to
    // the small one.
    std::unique_ptr<char[]> large;
    char *line = small;
    if (static_cast<std::size_t>(n) >= sizeof small &&
        (large = zorv::detail::nothrow_chars(static_cast<std::size_t>(n) + 1))) {
        std::vsnprintf(large.get(), static_cast<std::size_t>(n) + 1, fmt, again);
        line = large.get();
    } else if (static_cast<std::size_t>(n) >= sizeof small)
        n = static_cast<int>(sizeof small) - 1;
    va_end(again);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    // The caller's logger may throw: the line is lost, and the call that
    // logs it goes on as if it had been taken.
    try {
        fn(ctx, level, code, line);
    } catch (...) {
        zorv::detail::pass_unwinds();
    }
}

void write_line(int level, int code, const char *fmt, va_list ap)
{
    if (Zorv_logger_fn fn = logger) {
        to_logger(fn, logger_ctx, level, code, fmt, ap);
        return;
    }
    if (FILE *sink = Zorv_error_log)
        std::vfprintf(sink, fmt, ap);
}

} // namespace

void Zorv_set_logger(Zorv_logger_fn fn, void *ctx)
try {
    logger = fn;
    logger_ctx = fn != nullptr ? ctx : nullptr;
}
ZORV_BOUNDARY()

namespace zorv::detail {

void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(Zorv_LOG_WARNING, Zorv_OK, fmt, ap);
    va_end(ap);
}

void log_coded(int level, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(level, code, fmt, ap);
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
