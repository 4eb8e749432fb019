// SPDX-License-Identifier: MIT
// bus_counters.hpp - what watch and monitor count of the bus they read,
// for --metrics and --stats alike: datagrams and bytes read, the messages
// taken by cipher, the datagrams refused by reason. Where a count means
// what one of the bridge's does, its series has the same name after the
// program's prefix, the same HELP and TYPE lines and the same labels.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.hpp"
#include "received.hpp"

namespace zorvtool {

class BusCounters {
public:
    // A datagram read, of bytes bytes, whatever became of it.
    void count_read(std::size_t bytes)
    {
        ++datagrams_;
        bytes_ += bytes;
    }
    // A message taken, in its cipher ("none", "hmac-sha256").
    void count_taken(std::string_view cipher);
    // A datagram refused, or a message not taken, for why.
    void count_refused(const Refusal &why)
    {
        ++refused_[why];
        ++datagrams_refused_;
    }

    std::size_t datagrams() const { return datagrams_; }
    std::size_t accepted() const { return accepted_; }
    std::size_t refused() const { return datagrams_refused_; }
    // By code, for the summaries that name each with its system's detail.
    const std::map<Refusal, std::size_t> &refusals() const { return refused_; }

    // The series, named prefix ("zorv_monitor_") and what they count.
    void write(MetricsText &t, const std::string &prefix) const;
    // The lines of --stats, without the program's name: "5 datagrams, 1234
    // bytes", "accepted 3 (hmac-sha256 2, none 1)", "refused 2 (bad
    // signature 1, not JSON 1)".
    std::vector<std::string> lines() const;

private:
    std::size_t datagrams_ = 0;
    std::size_t bytes_ = 0;
    std::size_t accepted_ = 0;
    std::size_t datagrams_refused_ = 0;
    std::map<std::string, std::size_t, std::less<>> by_cipher_;
    std::map<Refusal, std::size_t> refused_;
};

// A gauge or counter of one sample without labels, under prefix.
void write_sample(MetricsText &t, const std::string &prefix, const char *name, const char *type,
                  const char *help, std::size_t value);

// The devices of a table, as the bridge's zorv_bridge_devices counts them.
void write_devices(MetricsText &t, const std::string &prefix, std::size_t online,
                   std::size_t offline);

// --metrics and --stats of watch and monitor.
struct CounterOptions {
    std::string metrics; // [HOST:]PORT; empty: none
    bool stats = false;
};
void add_counter_options(CLI::App &cmd, CounterOptions &options);

// The server of --metrics, answering each scrape with body(); none when
// address is empty. A run-time error when it cannot listen.
std::unique_ptr<MetricsServer> metrics_server(const std::string &address,
                                              std::function<std::string()> body);

// Each line said on stderr ("zorv monitor: stats: LINE"), for --stats.
void say_stats(const std::vector<std::string> &lines);

} // namespace zorvtool
