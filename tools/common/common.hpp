// SPDX-License-Identifier: MIT
// common.hpp - what every subcommand of the zorv tool shares: failures
// with their exit status, its lines on stderr, stop signals, clocks, the
// library's log lines and files.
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

class MetricsServer;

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

// The subcommand that runs ("monitor"), named at the start of every line
// that the tool writes on stderr; empty until one is known.
void set_command(std::string name);
// One line on stderr, "zorv SUBCOMMAND: text" ("zorv: text" while no
// subcommand is known): every message of the tool goes through it.
void say(const std::string &text);
// From now on every line of say() starts with the time in UTC
// (iso_time), unless stderr is the journal, which stamps each line
// itself: for a command that runs for days, whose lines are read later.
void stamp_lines();
// Whether stderr is a stream of the journal: systemd names it in
// JOURNAL_STREAM ("DEVICE:INODE"), which a child whose stderr was
// redirected inherits as well, hence the comparison with stderr itself.
bool stderr_is_journal();
// One "zorv SUBCOMMAND: warning: ..." line on stderr.
void warn(const std::string &message);

// The library's log lines are shown, never read to decide anything: every
// failure that the tool acts on or reports comes from the library's code
// or result. install_library_logger() sets the tool's logger for the
// process (Zorv_set_logger): a line goes to the LibraryNote that lives,
// when one does, else to stderr through say() ("libzorv: LINE") once
// show_library_lines(true) (--verbose), else nowhere.
void install_library_logger();
void show_library_lines(bool show);

// While it lives, the library's lines are appended to *into, joined with
// "; ": what the library said of one datagram, for monitor --verbose.
class LibraryNote {
public:
    explicit LibraryNote(std::string *into);
    ~LibraryNote();
    LibraryNote(const LibraryNote &) = delete;
    LibraryNote &operator=(const LibraryNote &) = delete;

private:
    std::string *previous_;
};

// Seconds on the monotonic clock, for deadlines.
double monotonic_now();
// Seconds since the epoch, with a fraction.
double wall_now();
// "HH:MM:SS.mmm" of a wall-clock time, local time.
std::string clock_text(double wall);
// "YYYY-MM-DD HH:MM:SS.mmm" of a wall-clock time, local time.
std::string date_time_text(double wall);
// Epoch seconds as ISO 8601 in UTC with milliseconds: 2026-12-21T04:17:38.123Z.
std::string iso_time(double t);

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
// pass (negative: no limit). True only when fd is readable. With serving,
// the scrapes of its --metrics that come meanwhile are answered.
bool wait_readable(int fd, StopSignals &stop, double timeout, MetricsServer *serving = nullptr);

// Deepens the socket's receive queue to 8 MiB, so that a burst waits
// while the tool writes out what came before it (beyond the system's limit
// only with the privilege for it).
void deepen_receive_queue(int fd);
// Asks for a receive queue of bytes (beyond net.core.rmem_max only with
// the privilege for it); what the system granted, in the same bytes.
std::size_t size_receive_queue(int fd, std::size_t bytes);

// Follows a bus: calls on_readable() each time fd has a datagram, while
// more() holds, until a stop signal comes or, when seconds > 0, that many
// seconds have passed; serving the scrapes of serving, when given.
template <typename More, typename OnReadable>
void follow_bus(int fd, StopSignals &stop, double seconds, More more, OnReadable on_readable,
                MetricsServer *serving = nullptr)
{
    double end = seconds > 0 ? monotonic_now() + seconds : -1;
    while (more()) {
        double left = end < 0 ? -1 : end - monotonic_now();
        if (end >= 0 && left <= 0)
            return;
        if (wait_readable(fd, stop, left, serving))
            on_readable();
        else if (stop.stopped())
            return;
    }
}

// The tool's words for a failure that the library gave a code: the code's
// text and the system's, and for the mistakes made most what to do.
std::string explain(const zorv::Error &error);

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

// A JSON number written with a printf format ("%.3f") rather than with all
// its digits: times and rates as people read them.
zorv::Json json_decimal(double v, const char *format);

} // namespace zorvtool
