// SPDX-License-Identifier: MIT
// metrics.hpp - a program's counters over HTTP in the Prometheus text
// format (--metrics of the bridge, watch and monitor): a listening socket
// and a few short connections, served from the program's own poll loop,
// never blocking it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

#include "validate.hpp"

namespace zorvtool {

// The samples of a scrape, written in the text format.
class MetricsText {
public:
    // A metric's HELP and TYPE lines ("counter" or "gauge"), once, before
    // its samples.
    void family(const char *name, const char *type, const char *help);
    // One sample; labels as name, value pairs (the values escaped here).
    void sample(const char *name, const std::vector<std::pair<std::string, std::string>> &labels,
                double value);
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// HOST:PORT or PORT of --metrics (the host 127.0.0.1 when left out, an IPv6
// address in brackets); usage error for anything else.
struct MetricsAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};
MetricsAddress parse_metrics_address(const std::string &text);
// What is wrong with such a text (empty when nothing is), for the option
// parser: the same words as parse_metrics_address's error.
Problem metrics_address_problem(std::string_view text);

class MetricsServer {
public:
    // Listens on address (runtime error when it cannot); body() makes the
    // text of each scrape.
    MetricsServer(const MetricsAddress &address, std::function<std::string()> body);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // The descriptors to poll, appended to fds.
    void add_fds(std::vector<pollfd> &fds) const;
    // Takes new connections and serves those whose request came, from the
    // poll results fds[from...] in the order add_fds gave them.
    void service(const std::vector<pollfd> &fds, std::size_t from, double now);
    // Whether a connection is open: its time runs out even if nothing
    // else wakes the loop, so the loop must come round while one is.
    bool serving() const { return !open_.empty(); }

private:
    struct Connection {
        int fd = -1;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        double since = 0;
    };
    void accept_new(double now);
    // false once the connection is done (closed here).
    bool step(Connection &c, short revents);

    int listener_ = -1;
    std::function<std::string()> body_;
    std::vector<Connection> open_;
};

} // namespace zorvtool
