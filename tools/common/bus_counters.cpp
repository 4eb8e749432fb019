// SPDX-License-Identifier: MIT
// bus_counters.cpp - the counts of what a program read of the bus, as
// series of the text format and as the lines of --stats.
#include "bus_counters.hpp"

#include "common.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// "a 1, b 2", or "" when there is nothing.
std::string listed(const std::map<std::string, std::size_t, std::less<>> &counts)
{
    std::string text;
    // A cipher's name came from the wire.
    for (const auto &[what, n] : counts)
        text += (text.empty() ? "" : ", ") + printable(what) + " " + std::to_string(n);
    return text;
}

// "what N (a 1, b 2)", or "what N" when there is nothing to list.
std::string counted(const char *what, std::size_t n,
                    const std::map<std::string, std::size_t, std::less<>> &counts)
{
    std::string text = std::string(what) + " " + std::to_string(n);
    std::string parts = listed(counts);
    return parts.empty() ? text : text + " (" + parts + ")";
}

} // namespace

// Each call adds one to the total and one to a single cipher's entry, so the two must change
// together for the breakdown to add up to the total in lines().
void BusCounters::count_taken(std::string_view cipher)
{
    ++accepted_;
    // The map compares with std::less<>, so the string_view is looked up as it is, and a
    // std::string is built only for a cipher not seen before.
    auto it = by_cipher_.find(cipher);
    if (it == by_cipher_.end())
        it = by_cipher_.emplace(std::string(cipher), 0).first;
    ++it->second;
}

// Each family is declared before its samples. A family without entries, such as refusals before
// the first one, gets its HELP and TYPE but no sample.
void BusCounters::write(MetricsText &t, const std::string &prefix) const
{
    // The names, HELP and TYPE of the first and third are the bridge's.
    write_sample(t, prefix, "bus_datagrams_total", "counter", "Datagrams read from the bus.",
                 datagrams_);
    write_sample(t, prefix, "bus_bytes_total", "counter",
                 "Bytes of the datagrams read from the bus.", bytes_);
    std::string refused = prefix + "bus_refused_total";
    t.family(refused.c_str(), "counter", "Datagrams of the bus not taken, by reason.");
    // Reasons that share a label are summed first, since Prometheus takes a series only once per
    // scrape: two entries with one label and counts 2 and 3 give one sample of 5.
    std::map<std::string, std::size_t> by_label;
    for (const auto &[why, n] : refused_)
        by_label[why.label()] += n;
    for (const auto &[label, n] : by_label)
        t.sample(refused.c_str(), {{"reason", label}}, static_cast<double>(n));
    std::string taken = prefix + "bus_accepted_total";
    t.family(taken.c_str(), "counter", "Messages of the bus taken, by cipher.");
    for (const auto &[cipher, n] : by_cipher_)
        t.sample(taken.c_str(), {{"cipher", cipher}}, static_cast<double>(n));
}

std::vector<std::string> BusCounters::lines() const
{
    // Grouped again, by text() this time, so that reasons reading the same appear once in the
    // brackets.
    std::map<std::string, std::size_t, std::less<>> by_text;
    for (const auto &[why, n] : refused_)
        by_text[why.text()] += n;
    // The refused total is a counter of its own, not the sum of the bracketed parts. One datagram
    // of 60 bytes gives "1 datagram, 60 bytes" as the first line.
    return {std::to_string(datagrams_) + (datagrams_ == 1 ? " datagram, " : " datagrams, ") +
                std::to_string(bytes_) + (bytes_ == 1 ? " byte" : " bytes"),
            counted("accepted", accepted_, by_cipher_),
            counted("refused", datagrams_refused_, by_text)};
}

void write_sample(MetricsText &t, const std::string &prefix, const char *name, const char *type,
                  const char *help, std::size_t value)
{
    // Kept in a named string because both calls below take its c_str().
    std::string full = prefix + name;
    t.family(full.c_str(), type, help);
    // A double holds whole counts exactly up to 2^53.
    t.sample(full.c_str(), {}, static_cast<double>(value));
}

void write_devices(MetricsText &t, const std::string &prefix, std::size_t online,
                   std::size_t offline)
{
    // One family holds both states, told apart by the state label, so it is declared once and both
    // samples are written even at 0.
    std::string name = prefix + "devices";
    t.family(name.c_str(), "gauge", "Devices in the table, online or offline.");
    t.sample(name.c_str(), {{"state", "online"}}, static_cast<double>(online));
    t.sample(name.c_str(), {{"state", "offline"}}, static_cast<double>(offline));
}

// Both options write into the caller's record during parsing, so it must outlive cmd.
void add_counter_options(CLI::App &cmd, CounterOptions &options)
{
    cmd.add_option("--metrics", options.metrics,
                   "Serve the counters to Prometheus on HOST:PORT, or PORT on 127.0.0.1")
        ->type_name("[HOST:]PORT")
        ->check(validator(metrics_address_problem));
    cmd.add_flag("--stats", options.stats, "Print the counters on stderr when it ends");
}

std::unique_ptr<MetricsServer> metrics_server(const std::string &address,
                                              std::function<std::string()> body)
{
    // An empty address means no server: the caller gets a null pointer and must test it before
    // use.
    if (address.empty())
        return nullptr;
    return std::make_unique<MetricsServer>(parse_metrics_address(address), std::move(body));
}

void say_stats(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        say("stats: " + line);
}

} // namespace zorvtool
