// SPDX-License-Identifier: MIT
// monitor.cpp - the monitor subcommand: one line per datagram on the bus,
// who sent it, what the library made of it and, for a refused one, why.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fnmatch.h>
#include <sys/socket.h>

#include "bus_command.hpp"
#include "bus_counters.hpp"
#include "common.hpp"
#include "metrics.hpp"
#include "received.hpp"
#include "refusals.hpp"
#include "subcommands.hpp"
#include "validate.hpp"
#include "wire_text.hpp"
#include "zorv.hpp"

namespace zorvtool {

namespace {

// The header fields that --filter may name.
constexpr const char *kFilterFields[] = {"source", "devType", "msgType", "action"};

Problem filter_problem(std::string_view value)
{
    std::size_t eq = value.find('=');
    std::string_view field = value.substr(0, eq);
    for (const char *known : kFilterFields)
        if (eq != std::string_view::npos && field == known)
            return {};
    return "a filter is FIELD=PATTERN with FIELD source, devType, msgType or action, not \"" +
           std::string(value.substr(0, 60)) + "\"";
}

// The --filter options: a message is shown when, for every field named,
// one of its patterns (shell wildcards) matches. A refused datagram has no
// fields to match, so it is shown only when no filter is given.
class Filter {
public:
    explicit Filter(const std::vector<std::string> &specs)
    {
        for (const std::string &spec : specs) {
            std::size_t eq = spec.find('=');
            patterns_[spec.substr(0, eq)].push_back(spec.substr(eq + 1));
        }
    }
    bool empty() const { return patterns_.empty(); }
    bool matches(const Received &r) const
    {
        for (const auto &[field, patterns] : patterns_) {
            std::string value(field == "source"    ? r.source()
                              : field == "devType" ? r.devType()
                              : field == "msgType" ? r.msgType()
                                                   : r.action());
            bool any = false;
            for (const std::string &p : patterns)
                any = any || fnmatch(p.c_str(), value.c_str(), 0) == 0;
            if (!any)
                return false;
        }
        return true;
    }

private:
    std::map<std::string, std::vector<std::string>> patterns_;
};

void put_string(const zorv::Json &o, const char *key, std::string_view v)
{
    json_object_object_add(o.get(), key, zorv::Json::string(v).release());
}

// Text padded with spaces to width, for the aligned columns.
std::string padded(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

// The start of the names of monitor's series.
constexpr const char *kPrefix = "zorv_monitor_";

class Monitor {
public:
    Monitor(const zorv::Bus &bus, const Security &sec, bool json, bool verbose,
            const std::vector<std::string> &filters)
        : bus_(bus), json_(json), verbose_(verbose), filter_(filters),
          acceptor_(
              tool_device(std::string(Zorv_ADDR_LEN, '0'), "zorv.monitor", sec, Zorv_CIPHER_NONE))
    {
    }

    // Reads and reports what the bus holds, while more() holds: one
    // datagram with the library's lines for it when they are shown, else
    // all that are queued, in one call.
    template <typename More>
    void next(More more)
    {
        if (verbose_) {
            received_.read(bus_);
            report(wall_now());
            return;
        }
        bus_.read_views(batch_);
        double now = wall_now();
        for (const Zorv_view_t &v : batch_) {
            if (!more())
                return;
            received_.adopt(v);
            report(now);
        }
    }

    void print_summary(double seconds) const
    {
        double rate = seconds > 0 ? static_cast<double>(counters_.datagrams()) / seconds : 0;
        if (json_) {
            zorv::Json refused = zorv::Json::object();
            for (const auto &[reason, n] : counted_by_text(counters_.refusals()))
                json_object_object_add(refused.get(), reason.c_str(),
                                       json_object_new_int64(static_cast<int64_t>(n)));
            zorv::Json inner = zorv::Json::object();
            auto put_count = [&](const char *key, std::size_t n) {
                json_object_object_add(inner.get(), key,
                                       json_object_new_int64(static_cast<int64_t>(n)));
            };
            put_count("datagrams", counters_.datagrams());
            put_count("accepted", counters_.accepted());
            json_object_object_add(inner.get(), "refused", refused.release());
            put_count("shown", shown_);
            json_object_object_add(inner.get(), "rate", json_decimal(rate, "%.3f").release());
            json_object_object_add(inner.get(), "seconds", json_decimal(seconds, "%.3f").release());
            put_count("unsignedDevicesLeftOut", unsigned_.devices());
            zorv::Json outer = zorv::Json::object();
            json_object_object_add(outer.get(), "summary", inner.release());
            std::printf("%s\n", json_text(outer.get()).c_str());
            return;
        }
        std::printf("--- %zu datagrams in %.1f s (%.1f/s): %zu accepted, %zu refused, %zu shown\n",
                    counters_.datagrams(), seconds, rate, counters_.accepted(), counters_.refused(),
                    shown_);
        for (const auto &[reason, n] : counted_by_text(counters_.refusals()))
            std::printf("    %6zu  %s\n", n, reason.c_str());
        if (unsigned_.devices() > 0)
            std::printf("    %s\n", unsigned_.text().c_str());
    }

    std::size_t shown() const { return shown_; }

    // The counters in the text format, for --metrics.
    std::string metrics() const
    {
        MetricsText t;
        counters_.write(t, kPrefix);
        write_sample(t, kPrefix, "shown_total", "counter",
                     "Datagrams printed: those that the filters let through.", shown_);
        write_sample(t, kPrefix, "unsigned_devices_left_out", "gauge",
                     "Unsigned devices that the key leaves out.", unsigned_.devices());
        return t.text();
    }

    // The same counters as lines, for --stats.
    std::vector<std::string> stats() const
    {
        std::vector<std::string> lines = counters_.lines();
        lines.push_back("shown " + std::to_string(shown_) + ", unsigned devices left out " +
                        std::to_string(unsigned_.devices()));
        return lines;
    }

private:
    void report(double now)
    {
        counters_.count_read(received_.length());
        if (!received_.accepted()) {
            refused(now, received_.refusal(), false);
            return;
        }
        // Cipher and age are checked as a device would, for messages to
        // anyone: the monitor listens to everything.
        if (!received_.acceptable_to(acceptor_)) {
            unsigned_.add(received_, acceptor_);
            refused(now, received_.not_taken(acceptor_), true);
            return;
        }
        counters_.count_taken(received_.cipher());
        if (filter_.matches(received_)) {
            ++shown_;
            print_accepted(now);
        }
    }

    // A refused datagram; header says whether the library read its header
    // (the filter has fields to match then). Its source is shown whenever
    // it can be read, marked unverified unless its signature was verified:
    // a wrong key or a malformed message is thus named by whoever sent it,
    // as far as it says who it is.
    void refused(double now, const Refusal &refusal, bool header)
    {
        counters_.count_refused(refusal);
        const std::string reason = refusal.text();
        if (!filter_.empty() && (!header || !filter_.matches(received_)))
            return;
        const std::string source(received_.claimed_source());
        const bool verified = received_.source_verified(bus_.has_key());
        ++shown_;
        if (json_) {
            zorv::Json o = zorv::Json::object();
            json_object_object_add(o.get(), "accepted", json_object_new_boolean(0));
            json_object_object_add(o.get(), "time", json_decimal(now, "%.6f").release());
            put_string(o, "sender", received_.sender());
            put_string(o, "reason", reason);
            json_object_object_add(o.get(), "size",
                                   json_object_new_int64(static_cast<int64_t>(received_.length())));
            if (!source.empty()) {
                put_string(o, "source", source);
                json_object_object_add(o.get(), "sourceVerified",
                                       json_object_new_boolean(verified ? 1 : 0));
            }
            if (verbose_ && !received_.log().empty())
                put_string(o, "log", received_.log());
            std::printf("%s\n", json_text(o.get()).c_str());
            return;
        }
        std::string line = date_time_text(now) + "  " + padded(received_.sender(), 21) + "  " +
                           padded(source.empty() ? "-" : printable(source), Zorv_ADDR_LEN) +
                           "  refused: " + reason + " (" + std::to_string(received_.length()) +
                           " bytes" + (!source.empty() && !verified ? ", source unverified)" : ")");
        if (verbose_ && !received_.log().empty())
            line += "  " + printable(received_.log());
        std::printf("%s\n", line.c_str());
    }

    void print_accepted(double now) const
    {
        const Received &m = received_;
        json_object *body = m.body();
        if (json_) {
            zorv::Json o = zorv::Json::object();
            json_object_object_add(o.get(), "accepted", json_object_new_boolean(1));
            json_object_object_add(o.get(), "time", json_decimal(now, "%.6f").release());
            put_string(o, "sender", m.sender());
            json_object_object_add(o.get(), "timestamp", json_object_new_int64(m.timestamp()));
            put_string(o, "source", m.source());
            put_string(o, "devType", m.devType());
            put_string(o, "msgType", m.msgType());
            put_string(o, "action", m.action());
            put_string(o, "cipher", m.cipher());
            json_object_object_add(o.get(), "targets",
                                   zorv::Json::share(m.targets().get()).release());
            json_object_object_add(o.get(), "body", zorv::Json::share(body).release());
            std::printf("%s\n", json_text(o.get()).c_str());
            return;
        }
        std::string targets;
        for (std::string_view t : m.targets())
            targets += (targets.empty() ? "" : ",") + printable(t);
        std::string line = date_time_text(now) + "  " + padded(m.sender(), 21) + "  " +
                           padded(printable(m.source()), Zorv_ADDR_LEN) + "  " +
                           padded(printable(m.devType()), 16) + "  " +
                           padded(printable(m.msgType()) + "/" + printable(m.action()), 24) + "  " +
                           padded(printable(m.cipher()), 11) + "  to " +
                           (targets.empty() ? "*" : targets) + "  " +
                           (body == nullptr ? "-" : json_text(body));
        std::printf("%s\n", line.c_str());
    }

    const zorv::Bus &bus_;
    bool json_;
    bool verbose_;
    Filter filter_;
    zorv::Device acceptor_;
    UnsignedLeftOut unsigned_;
    Received received_;
    zorv::ViewBatch batch_;
    BusCounters counters_;
    std::size_t shown_ = 0; // lines printed
};

} // namespace

void register_monitor(CLI::App &app, int &status)
{
    struct Args {
        BusOptions bus;
        bool json = false;
        Limits limits;
        std::vector<std::string> filters;
        CounterOptions counters;
    };
    add_bus_command<Args>(
        app, status,
        {"monitor", "Print every datagram on the bus with its sender, accepted or refused",
         kReceiving},
        [](CLI::App &cmd, Args &args) {
            cmd.add_flag("-j,--json", args.json, "One JSON object per line");
            add_limits(cmd, args.limits, "lines");
            cmd.add_option("-f,--filter", args.filters,
                           "Show only messages whose FIELD (source, devType, msgType, action) "
                           "matches PATTERN (shell wildcards); repeatable")
                ->type_name("FIELD=PATTERN")
                ->check(validator(filter_problem));
            add_counter_options(cmd, args.counters);
        },
        [](Args &args) {
            Security sec = resolve_security(args.bus);
            BusSession session(args.bus, sec);
            show_library_lines(false); // the monitor reports the lines itself
            // A burst is counted rather than lost before the monitor sees it.
            deepen_receive_queue(session.bus.fd());
            Monitor monitor(session.bus, sec, args.json, args.bus.verbose, args.filters);
            std::unique_ptr<MetricsServer> metrics =
                metrics_server(args.counters.metrics, [&monitor] { return monitor.metrics(); });
            double start = monotonic_now();
            follow_bus(
                session.bus.fd(), session.stop, args.limits.seconds,
                [&] { return args.limits.more(monitor.shown()); },
                [&] { monitor.next([&] { return args.limits.more(monitor.shown()); }); },
                metrics.get());
            monitor.print_summary(monotonic_now() - start);
            if (args.counters.stats) {
                std::fflush(stdout);
                say_stats(monitor.stats());
            }
            return 0;
        });
}

} // namespace zorvtool
