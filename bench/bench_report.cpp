// SPDX-License-Identifier: MIT
// bench_report.cpp - the ratio table printed after the benchmarks.
#include "bench_report.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>

namespace zorv::bench {

namespace {

constexpr const char *kLib = "lib/";
constexpr const char *kFloor = "floor/";

double counter(const benchmark::BenchmarkReporter::Run &run, const char *name)
{
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : it->second.value;
}

// The largest ratio that the library may reach against its floor.
std::optional<double> target(const std::string &name)
{
    if (name == "roundtrip/signed/0")
        return 1.25;
    if (name == "roundtrip/signed/61440")
        return 1.10;
    if (name.find("/unsigned/") != std::string::npos)
        return 1.15;
    if (name == "pbkdf2")
        return 1.05;
    return std::nullopt;
}

// What the library may allocate beyond its floor: the key block that
// Zorv_pbkdf2_hmac_sha256 hands back. Sends and receives: nothing.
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

std::string format_time(double seconds)
{
    char buf[32];
    if (seconds >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
    return buf;
}

} // namespace

void RatioReporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        if (run.error_occurred) {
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
    char line[256];
    int repetitions = 1;
    for (const auto &[name, r] : results_)
        repetitions = std::max(repetitions, r.repetitions);

    out << "\nLibrary against its floor (real time per operation, median of " << repetitions
        << (repetitions == 1 ? " run" : " runs") << ")\n";
    std::snprintf(line, sizeof line, "%-26s %11s %11s %7s %10s %7s %13s %15s\n", "case", "library",
                  "floor", "ratio", "target", "MiB/s", "allocs lib/fl", "KiB asked lib/fl");
    out << line;
    int missed = 0;
    for (const std::string &key : order_) {
        auto lib = results_.find(kLib + key);
        auto flo = results_.find(kFloor + key);
        if (lib == results_.end() || flo == results_.end())
            continue;
        ++compared_;
        const Result &l = lib->second;
        const Result &f = flo->second;
        double ratio = l.seconds / f.seconds;
        auto t = target(key);
        std::string verdict = "-";
        if (t) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%.2f", *t);
            verdict = buf;
            if (ratio > *t) {
                verdict += " MISS";
                ++missed;
            }
        }
        // Counts are exact, so any excess is real; halves absorb rounding.
        Allowance extra = allowance(key);
        bool lean = l.allocs <= f.allocs + extra.calls + 0.5 &&
                    l.alloc_bytes <= f.alloc_bytes + extra.bytes + 0.5;
        if (!lean)
            ++alloc_missed_;
        double mib = l.bytes > 0 ? l.bytes / l.seconds / (1024.0 * 1024.0) : 0.0;
        std::snprintf(line, sizeof line,
                      "%-26s %11s %11s %7.3f %10s %7.1f %6.0f/%-6.0f %7.1f/%-7.1f%s\n", key.c_str(),
                      format_time(l.seconds).c_str(), format_time(f.seconds).c_str(), ratio,
                      verdict.c_str(), mib, l.allocs, f.allocs, l.alloc_bytes / 1024.0,
                      f.alloc_bytes / 1024.0, lean ? "" : " MISS");
        out << line;
    }

    // Cost per byte: the library's added cost must not grow with the body.
    bool header_done = false;
    for (const std::string &key : order_) {
        const std::string suffix = "/1024";
        if (key.size() <= suffix.size() ||
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string series = key.substr(0, key.size() - suffix.size());
        const Result *pts[2][3] = {};
        bool complete = true;
        const char *sizes[3] = {"/1024", "/16384", "/61440"};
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
            std::snprintf(line, sizeof line, "%-22s %7s %7s %7s %16s %16s %6s\n", "series", "1K",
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
        std::snprintf(line, sizeof line, "%-22s %7.0f %7.0f %7.0f %8.0f/%-7.0f %8.0f/%-7.0f %6s\n",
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
        out << alloc_missed_ << " case(s) allocating more than the floor\n";
    if (errors_ + missed + alloc_missed_ == 0)
        out << "Every target is met\n";
    out.flush();
}

} // namespace zorv::bench
