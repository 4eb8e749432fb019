// SPDX-License-Identifier: MIT
// bench_report.cpp - the ratio table printed after the benchmarks.
#include "bench_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>

namespace zorv_bench {

namespace {

constexpr const char *kLib = "lib/";
constexpr const char *kFloor = "floor/";
constexpr const char *kWire = "wire/";
constexpr const char *kTransport = "transport/";
constexpr const char *kView = "view/";

double counter(const benchmark::BenchmarkReporter::Run &run, const char *name)
{
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : it->second.value;
}

// The largest ratio that the library may reach against its floor.
std::optional<double> floor_target(const std::string &name)
{
    if (name == "roundtrip/signed/small")
        return 1.25;
    if (name == "roundtrip/signed/readings/60K")
        return 1.10;
    if (name.find("/unsigned/") != std::string::npos)
        return 1.15;
    if (name == "pbkdf2")
        return 1.05;
    return std::nullopt;
}

// The largest ratio that the library may reach against the wire floor.
std::optional<double> wire_target(const std::string &name)
{
    if (name == "roundtrip/signed/small")
        return 0.90;
    if (name == "roundtrip/signed/readings/60K")
        return 0.85;
    if (name == "roundtrip/signed/string/60K")
        return 1.15;
    return std::nullopt;
}

// The largest ratio that the library may reach against the transport
// floor, which does no JSON work at all.
std::optional<double> transport_target(const std::string &name)
{
    if (name == "roundtrip/signed/small")
        return 1.30;
    return std::nullopt;
}

// The largest ratio that the view path may reach against the transport
// floor.
std::optional<double> view_target(const std::string &name)
{
    if (name == "roundtrip/signed/small")
        return 1.15;
    if (name == "roundtrip/signed/string/60K")
        return 1.05;
    if (name == "roundtrip/signed/readings/60K")
        return 1.10;
    return std::nullopt;
}

// The smallest share of the transport floor's receive rate that the view
// path must reach.
std::optional<double> view_rate_target(const std::string &name)
{
    if (name == "capacity/q4096/signed/small" || name == "batched/q4096/signed/small")
        return 0.80;
    return std::nullopt;
}

// The smallest share of the transport floor's receive rate that the
// library must reach, reading one message per call or a batch per call.
std::optional<double> rate_target(const std::string &name)
{
    if (name == "capacity/q4096/signed/small")
        return 0.65;
    if (name == "batched/q4096/signed/small")
        return 0.80;
    return std::nullopt;
}

// What the library may allocate beyond the lower of its floors: the key
// block that Zorv_pbkdf2_hmac_sha256 hands back. Sends and receives:
// nothing beyond the wire floor, which sends without allocating and
// receives into the message's own objects.
struct Allowance {
    double calls = 0;
    double bytes = 0;
};

Allowance allowance(const std::string &name)
{
    if (name == "pbkdf2")
        return {1, 32};
    return {};
}

// The most that the library allocates for the small message, whatever its
// floors do: a send allocates nothing (its message is kept), a receive the
// 22 objects of the message that it hands over (json-c 0.16; the keys of
// the protocol are not copied), a forged one nothing at all.
std::optional<double> small_ceiling(const std::string &name)
{
    if (name.size() < 6 || name.compare(name.size() - 6, 6, "/small") != 0)
        return std::nullopt;
    if (name.rfind("send_", 0) == 0 || name.rfind("forged/", 0) == 0)
        return 0;
    return 22;
}

// "1.234" or "1.234 MISS" against an optional target; counts a miss.
std::string verdict(double ratio, std::optional<double> target, int &missed)
{
    if (!target)
        return "-";
    char buf[24];
    std::snprintf(buf, sizeof buf, "%.2f%s", *target, ratio > *target ? " MISS" : "");
    if (ratio > *target)
        ++missed;
    return buf;
}

std::string format_time(double seconds)
{
    char buf[32];
    if (seconds >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
    return buf;
}

// Whether a run ended in SkipWithError, the only skip that the benchmarks
// make. Google Benchmark 1.8 replaced the flag error_occurred with the
// state skipped (Debian 12 has 1.7, Debian 13 1.9).
template <typename R>
bool ended_in_error(const R &run)
{
    if constexpr (requires { run.error_occurred; })
        return run.error_occurred;
    else
        return static_cast<int>(run.skipped) != 0;
}

} // namespace

void RatioReporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (ended_in_error(run)) {
            ++errors_;
            continue;
        }
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median)
            continue;
        // Aggregates come after the runs they sum up, so a median replaces them.
        const std::string &name = run.run_name.function_name;
        Result r;
        r.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        r.bytes = counter(run, "bytes_per_second") * r.seconds;
        // A case that runs a batch per iteration is reported per message.
        if (double batch = counter(run, "batch"); batch > 0) {
            r.seconds /= batch;
            r.bytes /= batch;
        }
        r.allocs = counter(run, "allocs");
        r.alloc_bytes = counter(run, "alloc_bytes");
        r.repetitions = median ? static_cast<int>(run.repetitions) : 1;
        results_[name] = r;
    }
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::ostream &out = GetOutputStream();
    char line[400];
    int repetitions = 1;
    for (const auto &[name, r] : results_)
        repetitions = std::max(repetitions, r.repetitions);

    out << "\nLibrary against its floor and the wire floor (real time per operation, median of "
        << repetitions << (repetitions == 1 ? " run" : " runs") << ")\n";
    std::snprintf(line, sizeof line,
                  "%-30s %10s %10s %10s %10s %6s %10s %6s %10s %6s %10s %7s %18s %14s\n", "case",
                  "library", "floor", "wire", "transport", "/floor", "target", "/wire", "target",
                  "/tran", "target", "MiB/s", "allocs lib/fl/wire", "KiB lib/fl/wire");
    out << line;
    int missed = 0;
    for (const std::string &key : order_) {
        auto lib = results_.find(kLib + key);
        auto flo = results_.find(kFloor + key);
        if (lib == results_.end() || flo == results_.end())
            continue;
        ++compared_;
        auto wir = results_.find(kWire + key);
        const Result &l = lib->second;
        const Result &f = flo->second;
        const Result *w = wir == results_.end() ? nullptr : &wir->second;
        double ratio = l.seconds / f.seconds;
        std::string floor_verdict = verdict(ratio, floor_target(key), missed);
        double wratio = w != nullptr ? l.seconds / w->seconds : 0.0;
        std::string wire_verdict = w != nullptr ? verdict(wratio, wire_target(key), missed) : "-";
        // Counts are exact, so any excess is real; halves absorb rounding.
        // The ceiling is the lower floor: the wire floor, where there is one
        // (no allocation to send, the message's own objects to receive).
        const Result &lowest = w != nullptr ? *w : f;
        Allowance extra = allowance(key);
        bool lean =
            l.allocs <= std::min(f.allocs, lowest.allocs) + extra.calls + 0.5 &&
            l.alloc_bytes <= std::min(f.alloc_bytes, lowest.alloc_bytes) + extra.bytes + 0.5;
        if (auto ceiling = small_ceiling(key))
            lean = lean && l.allocs <= *ceiling + 0.5;
        if (!lean)
            ++alloc_missed_;
        double mib = l.bytes > 0 ? l.bytes / l.seconds / (1024.0 * 1024.0) : 0.0;
        char allocs[40], kib[48];
        std::snprintf(allocs, sizeof allocs, "%.0f/%.0f/%s", l.allocs, f.allocs,
                      w != nullptr ? std::to_string(std::lround(w->allocs)).c_str() : "-");
        std::snprintf(kib, sizeof kib, "%.1f/%.1f/%.1f", l.alloc_bytes / 1024.0,
                      f.alloc_bytes / 1024.0, w != nullptr ? w->alloc_bytes / 1024.0 : 0.0);
        char wratio_text[16] = "-";
        if (w != nullptr)
            std::snprintf(wratio_text, sizeof wratio_text, "%.3f", wratio);
        auto tra = results_.find(kTransport + key);
        const Result *t = tra == results_.end() ? nullptr : &tra->second;
        char tratio_text[16] = "-";
        std::string transport_verdict = "-";
        if (t != nullptr) {
            double tratio = l.seconds / t->seconds;
            std::snprintf(tratio_text, sizeof tratio_text, "%.3f", tratio);
            transport_verdict = verdict(tratio, transport_target(key), missed);
        }
        std::snprintf(line, sizeof line,
                      "%-30s %10s %10s %10s %10s %6.3f %10s %6s %10s %6s %10s %7.1f %18s %14s%s\n",
                      key.c_str(), format_time(l.seconds).c_str(), format_time(f.seconds).c_str(),
                      w != nullptr ? format_time(w->seconds).c_str() : "-",
                      t != nullptr ? format_time(t->seconds).c_str() : "-", ratio,
                      floor_verdict.c_str(), wratio_text, wire_verdict.c_str(), tratio_text,
                      transport_verdict.c_str(), mib, allocs, kib, lean ? "" : " MISS");
        out << line;
    }

    // The view path: no tree, against the transport floor, which does no
    // JSON work at all, and against the tree path; it allocates nothing.
    bool view_header = false;
    for (const std::string &key : order_) {
        auto view = results_.find(kView + key);
        auto tra = results_.find(kTransport + key);
        auto lib = results_.find(kLib + key);
        if (view == results_.end() || tra == results_.end() || lib == results_.end())
            continue;
        if (!view_header) {
            out << "\nThe view path against the transport floor and the tree path (per message; "
                   "rates as shares of the floor's)\n";
            std::snprintf(line, sizeof line, "%-30s %10s %10s %10s %9s %10s %9s %7s\n", "case",
                          "view", "transport", "tree", "view/tran", "target", "view/tree",
                          "allocs");
            out << line;
            view_header = true;
        }
        const Result &v = view->second;
        const bool rate = key.rfind("capacity/", 0) == 0 || key.rfind("batched/", 0) == 0;
        double ratio = v.seconds / tra->second.seconds;
        std::string target = "-";
        if (rate) {
            // A rate: the share of the floor's messages per second.
            ratio = tra->second.seconds / v.seconds;
            if (auto t = view_rate_target(key)) {
                char buf[24];
                std::snprintf(buf, sizeof buf, ">=%.2f%s", *t, ratio < *t ? " MISS" : "");
                target = buf;
                missed += ratio < *t ? 1 : 0;
            }
        } else {
            target = verdict(ratio, view_target(key), missed);
        }
        bool lean = v.allocs <= 0.5 && v.alloc_bytes <= 0.5;
        if (!lean)
            ++alloc_missed_;
        std::snprintf(line, sizeof line, "%-30s %10s %10s %10s %9.3f %10s %9.3f %7.1f%s\n",
                      key.c_str(), format_time(v.seconds).c_str(),
                      format_time(tra->second.seconds).c_str(),
                      format_time(lib->second.seconds).c_str(), ratio, target.c_str(),
                      v.seconds / lib->second.seconds, v.allocs, lean ? "" : " MISS");
        out << line;
    }

    // Receive capacity: messages per second that one core reads and
    // verifies while the queue is never empty, one per call ("capacity")
    // or a batch per call ("batched"), beside the floors read the same way.
    bool capacity_header = false;
    for (const std::string &key : order_) {
        if (key.rfind("capacity/", 0) != 0 && key.rfind("batched/", 0) != 0 &&
            key.rfind("forged/", 0) != 0)
            continue;
        auto lib = results_.find(kLib + key);
        auto flo = results_.find(kFloor + key);
        auto wir = results_.find(kWire + key);
        auto tra = results_.find(kTransport + key);
        if (lib == results_.end() || flo == results_.end() || wir == results_.end() ||
            tra == results_.end())
            continue;
        if (!capacity_header) {
            out << "\nReceive rate on one core (messages per second, queue never empty; qN: N "
                   "queued)\n";
            std::snprintf(line, sizeof line, "%-30s %10s %10s %10s %10s %8s %8s %8s\n", "case",
                          "library", "floor", "wire", "transport", "lib/wire", "lib/tran",
                          "target");
            out << line;
            capacity_header = true;
        }
        double share = tra->second.seconds / lib->second.seconds;
        std::optional<double> target = rate_target(key);
        char target_text[24] = "-";
        if (target) {
            std::snprintf(target_text, sizeof target_text, "%.2f%s", *target,
                          share < *target ? " MISS" : "");
            if (share < *target)
                ++missed;
        }
        std::snprintf(line, sizeof line, "%-30s %10.0f %10.0f %10.0f %10.0f %8.3f %8.3f %8s\n",
                      key.c_str(), 1.0 / lib->second.seconds, 1.0 / flo->second.seconds,
                      1.0 / wir->second.seconds, 1.0 / tra->second.seconds,
                      wir->second.seconds / lib->second.seconds, share, target_text);
        out << line;
    }

    // A forged datagram against a genuine one of the same body and queue.
    bool forged_header = false;
    for (const std::string &key : order_) {
        if (key.rfind("forged/", 0) != 0)
            continue;
        auto forged = results_.find(kLib + key);
        auto genuine = results_.find(kLib + ("capacity/" + key.substr(std::strlen("forged/"))));
        if (forged == results_.end() || genuine == results_.end())
            continue;
        if (!forged_header) {
            out << "\nWhat the library spends on a forged datagram, against a genuine one\n";
            std::snprintf(line, sizeof line, "%-30s %10s %10s %8s\n", "case", "forged", "genuine",
                          "share");
            out << line;
            forged_header = true;
        }
        std::snprintf(line, sizeof line, "%-30s %10s %10s %8.3f\n", key.c_str(),
                      format_time(forged->second.seconds).c_str(),
                      format_time(genuine->second.seconds).c_str(),
                      forged->second.seconds / genuine->second.seconds);
        out << line;
    }

    // Cost per byte: the library's added cost must not grow with the body.
    bool header_done = false;
    for (const std::string &key : order_) {
        const std::string suffix = "/1K";
        if (key.size() <= suffix.size() ||
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string series = key.substr(0, key.size() - suffix.size());
        const Result *pts[2][3] = {};
        bool complete = true;
        const char *sizes[3] = {"/1K", "/16K", "/60K"};
        for (int side = 0; side < 2; ++side) {
            for (int s = 0; s < 3; ++s) {
                auto it = results_.find((side == 0 ? kLib : kFloor) + series + sizes[s]);
                if (it == results_.end())
                    complete = false;
                else
                    pts[side][s] = &it->second;
            }
        }
        if (!complete)
            continue;
        auto per_kib = [](const Result *r) { return r->seconds * 1e9 / (r->bytes / 1024.0); };
        auto marginal = [](const Result *a, const Result *b) {
            return (b->seconds - a->seconds) * 1e9 / ((b->bytes - a->bytes) / 1024.0);
        };
        if (!header_done) {
            out << "\nCost per KiB of datagram (ns), and what each KiB adds between sizes\n";
            std::snprintf(line, sizeof line, "%-30s %7s %7s %7s %16s %16s %6s\n", "series", "1K",
                          "16K", "60K", "1K->16K lib/fl", "16K->60K lib/fl", "flat");
            out << line;
            header_done = true;
        }
        // Flat: a KiB costs no more at the large end than at the small one.
        double early = marginal(pts[0][0], pts[0][1]);
        double late = marginal(pts[0][1], pts[0][2]);
        bool flat = late <= 1.25 * early && per_kib(pts[0][2]) <= per_kib(pts[0][0]);
        if (!flat)
            ++missed;
        std::snprintf(line, sizeof line, "%-30s %7.0f %7.0f %7.0f %8.0f/%-7.0f %8.0f/%-7.0f %6s\n",
                      series.c_str(), per_kib(pts[0][0]), per_kib(pts[0][1]), per_kib(pts[0][2]),
                      early, marginal(pts[1][0], pts[1][1]), late, marginal(pts[1][1], pts[1][2]),
                      flat ? "yes" : "MISS");
        out << line;
    }
    time_missed_ = missed;
    out << "\n";
    if (errors_ > 0)
        out << errors_ << " benchmark(s) failed\n";
    if (missed > 0)
        out << missed << " time target(s) missed\n";
    if (alloc_missed_ > 0)
        out << alloc_missed_ << " case(s) allocating more than the lower floor\n";
    if (errors_ + missed + alloc_missed_ == 0)
        out << "Every target is met\n";
    out.flush();
}

} // namespace zorv_bench
