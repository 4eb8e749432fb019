// SPDX-License-Identifier: MIT
// common.cpp - failures, stop signals, clocks, log lines and files.
#include "common.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metrics.hpp"
#include "zorv.hpp"

namespace zorvtool {

void usage_error(std::string message) { throw Failure{kUsageStatus, std::move(message)}; }

void runtime_error(std::string message) { throw Failure{kRuntimeStatus, std::move(message)}; }

namespace {

std::string command;
bool stamped = false;

// Where the library's lines go (see install_library_logger).
std::string *note = nullptr;
bool show_lines = false;

void library_line(void *, int, int, const char *line)
{
    if (note != nullptr) {
        // The separator goes in only before a later line, so two lines "a" and "b" leave "a; b"
        // and a single one stays as it came.
        if (!note->empty())
            *note += "; ";
        *note += line;
    } else if (show_lines)
        say(std::string("libzorv: ") + line);
}

} // namespace

void set_command(std::string name) { command = std::move(name); }

void say(const std::string &text)
{
    // The stamp brings its own trailing space, so the same two formats serve stamped and unstamped
    // lines.
    std::string stamp = stamped ? iso_time(wall_now()) + " " : "";
    if (command.empty())
        std::fprintf(stderr, "%szorv: %s\n", stamp.c_str(), text.c_str());
    else
        std::fprintf(stderr, "%szorv %s: %s\n", stamp.c_str(), command.c_str(), text.c_str());
}

// The journal is looked for once, at this call; redirecting stderr afterwards does not change
// whether lines are stamped.
void stamp_lines() { stamped = !stderr_is_journal(); }

bool stderr_is_journal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    char *end = nullptr;
    // strtoull reports overflow only through errno and leaves it alone on success, so clearing it
    // once lets the single test after the second number cover both.
    errno = 0;
    unsigned long long device = std::strtoull(stream, &end, 10);
    // No digits, or anything but a colon right after them, is not the journal's form. "8:1234"
    // gives device 8 and goes on to inode 1234.
    if (end == stream || *end != ':')
        return false;
    const char *rest = end + 1;
    unsigned long long inode = std::strtoull(rest, &end, 10);
    // The inode must run to the end of the text: "8:1234x" is refused rather than read as 1234.
    if (end == rest || *end != '\0' || errno != 0)
        return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void warn(const std::string &message) { say("warning: " + message); }

void install_library_logger() { Zorv_set_logger(library_line, nullptr); }

void show_library_lines(bool show) { show_lines = show; }

// The note that was active is kept and put back by the destructor, so notes nest: the inner one
// takes the lines while it lives. They must end in the reverse order of their making, and the
// string must outlive its note, since library_line writes through the bare pointer.
LibraryNote::LibraryNote(std::string *into) : previous_(std::exchange(note, into))
{
    into->clear();
}

LibraryNote::~LibraryNote() { note = previous_; }

// Setting the system's date does not move this clock. Its zero is arbitrary, so a value means
// something only against another one from here, never against wall_now().
double monotonic_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string clock_text(double wall)
{
    // Floor, not a plain cast, which would round towards zero: for a time before the epoch such as
    // -0.25 it gives second -1 and 750 ms, so the fraction is not negative.
    time_t secs = static_cast<time_t>(std::floor(wall));
    int millis = static_cast<int>((wall - std::floor(wall)) * 1000.0);
    tm local{};
    localtime_r(&secs, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, millis);
    return text;
}

std::string iso_time(double t)
{
    double whole = std::floor(t);
    auto secs = static_cast<time_t>(whole);
    int millis = static_cast<int>((t - whole) * 1000);
    tm utc{};
    // gmtime_r fails when the year does not fit its int; the caller then gets an empty string.
    if (gmtime_r(&secs, &utc) == nullptr)
        return {};
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    // A tiny negative t can round its fraction up to a whole second: -1e-20 minus its floor of -1
    // is 1.0, hence 1000, which the cap prints as 999 to keep three digits.
    std::snprintf(text, sizeof text, "%s.%03dZ", day, std::min(millis, 999));
    return text;
}

std::string date_time_text(double wall)
{
    time_t secs = static_cast<time_t>(std::floor(wall));
    int millis = static_cast<int>((wall - std::floor(wall)) * 1000.0);
    tm local{};
    localtime_r(&secs, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    // The first eight characters of clock_text are "HH:MM:SS". Adding 1000 and dropping the first
    // digit keeps the leading zeros of the milliseconds: 7 becomes "1007", then "007".
    return std::string(day) + " " + clock_text(wall).substr(0, 8) + "." +
           std::to_string(1000 + millis).substr(1);
}

StopSignals::StopSignals()
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // The signals must be blocked before the descriptor can deliver them; unblocked, their default
    // action would end the process. Threads started later inherit this mask.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
        runtime_error(std::string("signalfd: ") + std::strerror(errno));
}

StopSignals::~StopSignals()
{
    if (fd_ >= 0)
        close(fd_);
}

bool StopSignals::stopped()
{
    signalfd_siginfo info;
    // Reads until nothing is pending, which ends the loop because the descriptor is non-blocking.
    // stopped_ then remembers the signal, so later calls stay true although the descriptor is no
    // longer readable.
    while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        stopped_ = true;
    return stopped_;
}

void deepen_receive_queue(int fd)
{
    int depth = 8 << 20;
    // The forced option passes the system's limit but needs CAP_NET_ADMIN; without it the plain
    // one is tried, which the kernel caps silently. A failure of both is ignored, as the queue
    // then merely keeps its depth.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &depth, sizeof depth) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &depth, sizeof depth);
}

std::size_t size_receive_queue(int fd, std::size_t bytes)
{
    // Held to half of INT_MAX because the kernel doubles the value, and the double must still fit
    // an int.
    int want = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
    int now = 0;
    socklen_t len = sizeof now;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &now, &len);
    // The system reports twice what it was asked for (its own accounting
    // on top): the queue is never made smaller.
    if (now / 2 < want && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    len = sizeof now;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &now, &len);
    // Halved to undo the kernel's doubling: a request for 100000 that was granted reads back as
    // 200000 and returns 100000.
    return static_cast<std::size_t>(std::max(now, 0)) / 2;
}

bool wait_readable(int fd, StopSignals &stop, double timeout, MetricsServer *serving)
{
    // While a scrape's connection is open the loop comes round this often,
    // so that one that hangs is dropped in its time however quiet the bus.
    constexpr double kServingTurn = 1.0;
    // -1 stands for no limit here and in the variables derived from it; monotonic times are not
    // negative, so the two cannot be confused.
    double end = timeout < 0 ? -1 : monotonic_now() + timeout;
    // Kept from wait to wait: a watch waits once per datagram.
    thread_local std::vector<pollfd> fds;
    for (;;) {
        // Asked before poll because an earlier call may have consumed the signal already: the
        // descriptor would then stay silent and poll could sleep on without end.
        if (stop.stopped())
            return false;
        // The order is fixed: slot 0 is the bus, slot 1 the stop signals, and the scrapes'
        // descriptors follow from index 2, the index given to service() below. The list is rebuilt
        // each round, since connections come and go.
        fds = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (serving != nullptr)
            serving->add_fds(fds);
        // Worked out anew each round, so that interrupted polls and answered scrapes do not
        // lengthen the wait as a whole.
        double left = end < 0 ? -1 : std::max(0.0, end - monotonic_now());
        if (serving != nullptr && serving->serving())
            left = left < 0 ? kServingTurn : std::min(left, kServingTurn);
        // Long waits are cut into pieces that poll's int of milliseconds holds.
        int ms = left < 0 ? -1 : static_cast<int>(std::min(std::ceil(left * 1000.0), 1e9));
        int n = poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (serving != nullptr)
            serving->service(fds, 2, monotonic_now());
        if (n < 0)
            return false;
        // Looked at before the bus, so a stop signal wins when both are ready at once.
        if (n > 0 && fds[1].revents != 0 && stop.stopped())
            return false;
        // An error or hang-up without POLLIN ends the wait with false, as there is nothing to
        // read.
        if (n > 0 && fds[0].revents != 0)
            return (fds[0].revents & POLLIN) != 0;
        // Woken for the scrapes alone, or for their turn: the wait goes on
        // for what is left of it.
        if (serving == nullptr || (end >= 0 && monotonic_now() >= end))
            return false;
    }
}

std::string explain(const zorv::Error &error)
{
    std::string text = error.what();
    switch (error.code()) {
    case Zorv_ERR_NEEDS_INTERFACE:
        return text + "; name its link with --interface";
    case Zorv_ERR_NOT_MULTICAST:
        return text + "; a bus group is an IPv4 group of 224.0.0.0/4 or an IPv6 group of ff00::/8";
    case Zorv_ERR_TOO_LARGE:
        return text + " (one datagram carries at most " + std::to_string(Zorv_MAX_TEXT_IPV4) +
               " bytes of message on IPv4, " + std::to_string(Zorv_MAX_TEXT_IPV6) + " on IPv6)";
    default:
        return text;
    }
}

std::optional<std::string> read_file(const std::string &path, std::size_t limit, std::string *error)
{
    bool stdin_wanted = path == "-";
    int fd = stdin_wanted ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    ssize_t n = 0;
    // One byte past the limit tells a file of exactly limit bytes from a
    // bigger one (or an endless one such as /dev/zero).
    while (text.size() <= limit && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Whole buffers are appended, so text may pass the limit by up to 8192 bytes before the
        // loop ends; it is never returned then.
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Saved at once, because close() may overwrite errno before the message is made from it.
    int err = errno;
    if (!stdin_wanted)
        close(fd);
    if (text.size() > limit) {
        *error = "larger than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    if (n < 0) {
        *error = std::strerror(err);
        return std::nullopt;
    }
    return text;
}

std::size_t line_of(std::string_view text, std::size_t offset)
{
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n')
            ++line;
    return line;
}

std::vector<std::string> split_list(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        if (!item.empty())
            out.emplace_back(item);
        // The last item has no comma, so the rest is dropped whole; npos + 1 would wrap to 0,
        // remove nothing and loop for ever. "a,,b," yields "a" and "b".
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return out;
}

std::string json_quote(std::string_view text) { return zorv::Json::string(text).dump(kJsonFlags); }

zorv::Json json_decimal(double v, const char *format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    // json-c keeps its own copy of the text and prints that in place of the number, so the local
    // buffer may go: 1.23456 with "%.3f" prints as 1.235.
    return zorv::Json::adopt(json_object_new_double_s(v, text));
}

} // namespace zorvtool
