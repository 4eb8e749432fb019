// SPDX-License-Identifier: MIT
// common.hpp - what every subcommand of the zorv tool shares: failures
// with their exit status, stop signals, clocks, log lines and files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json-c/json_object.h>

#include "zorv.hpp"

// The command-line parser, declared only: the .cpp files that add
// subcommands include it.
namespace CLI {
class App;
class Option;
} // namespace CLI

namespace zorvtool {

// Exit statuses: bad options and bad input files, or a failure at run time.
inline constexpr int kUsageStatus = 2;
inline constexpr int kRuntimeStatus = 1;

// Ends the command: main prints the message on stderr and exits with status.
struct Failure {
    int status;
    std::string message;
};
[[noreturn]] void usage_error(std::string message);
[[noreturn]] void runtime_error(std::string message);

// One "zorv: warning: ..." line on stderr.
void warn(const std::string &message);

// Seconds on the monotonic clock, for deadlines.
double monotonic_now();
// Seconds since the epoch, with a fraction.
double wall_now();
// "HH:MM:SS.mmm" of a wall-clock time, local time.
std::string clock_text(double wall);
// "YYYY-MM-DD HH:MM:SS.mmm" of a wall-clock time, local time.
std::string date_time_text(double wall);

// SIGINT and SIGTERM, blocked and delivered through a descriptor that
// poll() watches. One per process; a forked child reads its own signals.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    // For poll(): readable once a stop signal came.
    int fd() const { return fd_; }
    // True once a stop signal came (it is consumed on the first call).
    bool stopped();

private:
    int fd_ = -1;
    bool stopped_ = false;
};

// Waits until fd is readable, a stop signal comes, or timeout seconds
// pass (negative: no limit). True only when fd is readable.
bool wait_readable(int fd, StopSignals &stop, double timeout);

// Deepens the socket's receive queue to 8 MiB, so that a burst waits
// while the tool writes out what came before it (beyond the system's limit
// only with the privilege for it).
void deepen_receive_queue(int fd);
// Asks for a receive queue of bytes (beyond net.core.rmem_max only with
// the privilege for it); what the system granted, in the same bytes.
std::size_t size_receive_queue(int fd, std::size_t bytes);

// Follows a bus: calls on_readable() each time fd has a datagram, while
// more() holds, until a stop signal comes or, when seconds > 0, that many
// seconds have passed.
template <typename More, typename OnReadable>
void follow_bus(int fd, StopSignals &stop, double seconds, More more, OnReadable on_readable)
{
    double end = seconds > 0 ? monotonic_now() + seconds : -1;
    while (more()) {
        double left = end < 0 ? -1 : end - monotonic_now();
        if (end >= 0 && left <= 0)
            return;
        if (wait_readable(fd, stop, left))
            on_readable();
        else if (stop.stopped())
            return;
    }
}

// Lines of text, without their newlines, joined with "; ".
std::string joined_lines(std::string_view text);

// Runs call() and sets *why to the library's log lines that it wrote,
// joined with "; " for one line of the tool's own; returns call's result.
// For the operations that have no code.
template <typename Call>
auto logged(Call call, std::string *why)
{
    zorv::LogCapture capture;
    auto result = call();
    *why = joined_lines(capture.text());
    return result;
}

// The tool's words for a failure that the library gave a code: the code's
// text and the system's, and for the mistakes made most what to do.
std::string explain(const zorv::Error &error);

// Runs call(), which reports a failure by throwing zorv::Error; false with
// *why set to explain() of it when it did.
template <typename Call>
bool succeeded(Call call, std::string *why)
{
    try {
        call();
        return true;
    } catch (const zorv::Error &error) {
        *why = explain(error);
        return false;
    }
}

// Reads a whole file ("-": standard input) of at most limit bytes; nullopt
// with *error set to the system's reason, or to the limit for a bigger one.
std::optional<std::string> read_file(const std::string &path, std::size_t limit,
                                     std::string *error);

// Line number (from 1) of a byte offset in text.
std::size_t line_of(std::string_view text, std::size_t offset);

// The comma-separated items of text, empty items dropped.
std::vector<std::string> split_list(std::string_view text);

// How the tool prints JSON: compact, with '/' left as it is.
inline constexpr int kJsonFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// Escapes text as a JSON string, quotes included.
std::string json_quote(std::string_view text);

} // namespace zorvtool
