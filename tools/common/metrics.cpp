// SPDX-License-Identifier: MIT
// metrics.cpp - the Prometheus text format and the small HTTP server that
// serves it, for every program of the tool that has --metrics.
#include "metrics.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.hpp"

namespace zorvtool {

namespace {

// Connections served at once, the bytes of a request, and how long a
// connection may take: a scraper is quick, anything else is dropped.
constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kMaxRequest = 8192;
constexpr double kConnectionTime = 5.0;

// A label value as the text format writes it: backslash, quote and line
// feed escaped.
std::string escaped(const std::string &v)
{
    std::string out;
    for (char ch : v) {
        // A quote or backslash keeps its place behind an added backslash, so a"b becomes a\"b. A
        // line feed is replaced by two characters, since a real one would end the sample's line.
        if (ch == '\\' || ch == '"')
            out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

std::string number(double v)
{
    if (std::isnan(v))
        return "NaN";
    char text[32];
    // Whole values below 1e15 print as plain digits, 1234567 rather than an exponent form. Others
    // get 17 significant digits, enough to read the same double back: 0.1 becomes
    // 0.10000000000000001.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The port of a --metrics text, or what is wrong with it.
Problem port_problem_of(std::string_view text, int *port)
{
    std::string digits(text);
    char *end = nullptr;
    long p = std::strtol(digits.c_str(), &end, 10);
    // Text left after the digits, as in 80x, is refused through end. A number too large for long
    // comes back as its limit, which the range check refuses too. *port is written only on
    // success.
    if (digits.empty() || *end != '\0' || p < 1 || p > 65535)
        return "the port must be 1 to 65535, not \"" + digits + "\"";
    *port = static_cast<int>(p);
    return {};
}

// A host of --metrics is a numeric address: nothing is looked up by name.
Problem host_problem(const std::string &host)
{
    unsigned char any[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), any) == 1 || inet_pton(AF_INET6, host.c_str(), any) == 1)
        return {};
    return "\"" + host + "\" is not a numeric address";
}

// The address of a --metrics text into *a, or what is wrong with it.
Problem address_problem_of(std::string_view text, MetricsAddress *a)
{
    const std::string whole(text);
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return "[V6]:PORT, not \"" + whole + "\"";
        // For [::1]:9100 close is 4, so the host is the 3 characters from 1, ::1, and the port
        // text starts at 6.
        a->host = whole.substr(1, close - 1);
        Problem p = port_problem_of(text.substr(close + 2), &a->port);
        return p.empty() ? host_problem(a->host) : p;
    }
    // The last colon splits host from port. With none the whole text is a port, and a->host keeps
    // its default.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return port_problem_of(text, &a->port);
    a->host = whole.substr(0, colon);
    if (Problem p = port_problem_of(text.substr(colon + 1), &a->port); !p.empty())
        return p;
    // A colon still in the host means an IPv6 address without brackets. In ::1:9100 the last group
    // could be a port or part of the address, so the form is refused.
    if (a->host.empty() || a->host.find(':') != std::string::npos)
        return "HOST:PORT, [V6]:PORT or PORT, not \"" + whole + "\"";
    return host_problem(a->host);
}

std::string response(int status, const char *reason, const char *type, const std::string &body)
{
    // The length counts the bytes of body. The connection is announced as closing because service
    // closes it after one answer.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

} // namespace

void MetricsText::family(const char *name, const char *type, const char *help)
{
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::sample(const char *name,
                         const std::vector<std::pair<std::string, std::string>> &labels,
                         double value)
{
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        for (std::size_t i = 0; i < labels.size(); ++i)
            text_ +=
                (i > 0 ? "," : "") + labels[i].first + "=\"" + escaped(labels[i].second) + "\"";
        text_ += '}';
    }
    text_ += " " + number(value) + "\n";
}

MetricsAddress parse_metrics_address(const std::string &text)
{
    MetricsAddress a;
    require(address_problem_of(text, &a), "--metrics");
    return a;
}

Problem metrics_address_problem(std::string_view text)
{
    // Runs the same parser as parse_metrics_address and drops the parsed address, so both accept
    // the same texts.
    MetricsAddress a;
    return address_problem_of(text, &a);
}

MetricsServer::MetricsServer(const MetricsAddress &address, std::function<std::string()> body)
    : body_(std::move(body))
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *list = nullptr;
    if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &list) != 0)
        usage_error("--metrics: \"" + address.host + "\" is not a numeric address");
    // The listener must not block, because accept_new calls accept4 until it fails, and on a
    // blocking socket that last call would hang the program's loop.
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = fd >= 0 && bind(fd, list->ai_addr, list->ai_addrlen) == 0 && listen(fd, 16) == 0;
    // errno is saved at once, as freeaddrinfo and close may change it before the message is made.
    int err = errno;
    freeaddrinfo(list);
    if (!ok) {
        if (fd >= 0)
            close(fd);
        runtime_error("--metrics: cannot listen on " + address.host + " port " +
                      std::to_string(address.port) + ": " + std::strerror(err));
    }
    listener_ = fd;
}

MetricsServer::~MetricsServer()
{
    for (Connection &c : open_)
        close(c.fd);
    if (listener_ >= 0)
        close(listener_);
}

void MetricsServer::add_fds(std::vector<pollfd> &fds) const
{
    // The listener comes first and connection i follows at from + 1 + i. service relies on this
    // order, so open_ must not change between the two calls.
    fds.push_back({listener_, POLLIN, 0});
    // A connection without an answer waits only for input. Asking for POLLOUT then would wake the
    // loop at once, since an idle socket is nearly always writable.
    for (const Connection &c : open_)
        fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
}

void MetricsServer::service(const std::vector<pollfd> &fds, std::size_t from, double now)
{
    std::vector<Connection> kept;
    for (std::size_t i = 0; i < open_.size(); ++i) {
        Connection &c = open_[i];
        short revents = from + 1 + i < fds.size() ? fds[from + 1 + i].revents : short{0};
        // The time runs from the accept, not from the last byte, so a slow request cannot stretch
        // it. step only reports that a connection is done; its descriptor is closed here.
        if (now - c.since > kConnectionTime || !step(c, revents)) {
            close(c.fd);
            continue;
        }
        kept.push_back(std::move(c));
    }
    open_ = std::move(kept);
    // New connections are taken last: they have no entry in fds, and the loop above would give
    // them the results of other descriptors. Those just closed have also made room.
    if (from < fds.size() && (fds[from].revents & POLLIN) != 0)
        accept_new(now);
}

void MetricsServer::accept_new(double now)
{
    // At the limit, further connections stay in the kernel's listen queue until a later round.
    while (open_.size() < kMaxConnections) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        open_.push_back({fd, {}, {}, 0, now});
    }
}

bool MetricsServer::step(Connection &c, short revents)
{
    // Once an answer is under way these flags are passed over, and send finds out whether the peer
    // can still be written to.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && c.out.empty())
        return false;
    if (c.out.empty() && (revents & POLLIN) != 0) {
        char buf[2048];
        ssize_t n = read(c.fd, buf, sizeof buf);
        // Zero means that the peer closed its side before a whole request came. Only a read that
        // would block or was interrupted keeps the connection.
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        c.in.append(buf, static_cast<std::size_t>(n));
        // Checked before the end of the request is sought, so a complete request over the limit is
        // dropped without an answer too.
        if (c.in.size() > kMaxRequest)
            return false;
        if (c.in.find("\r\n\r\n") == std::string::npos && c.in.find("\n\n") == std::string::npos)
            return true;
        // The space after the path makes the match exact: GET /metricsx gets the 404, as does any
        // other method.
        bool metrics = c.in.rfind("GET /metrics ", 0) == 0 || c.in.rfind("GET / ", 0) == 0;
        // body_ is called once per request and its text kept in c.out, so an answer sent over
        // several rounds stays one consistent scrape.
        c.out = metrics ? response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body_())
                        : response(404, "Not Found", "text/plain", "only /metrics here\n");
    }
    if (!c.out.empty()) {
        // Tried in the same round that made the answer, so a short one needs no further poll.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the program.
        ssize_t n =
            send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        c.sent += static_cast<std::size_t>(n);
        // If 3000 of 5000 bytes were taken, the connection is kept and the next round goes on from
        // offset 3000. After the last byte false has it closed.
        return c.sent < c.out.size();
    }
    return true;
}

} // namespace zorvtool
