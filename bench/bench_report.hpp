// SPDX-License-Identifier: MIT
// bench_report.hpp - the console report of the benchmarks, followed by the
// table of each library case against its floor.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace zorv_bench {

// Benchmarks come in sets named "lib/<case>", "floor/<case>" and, for the
// sends and receives, "wire/<case>" (the wire floor) and, for the receives,
// "transport/<case>" (the transport floor). Keeps the median of each (or
// its only run, without repetitions) and prints, once all have run, every
// case's times, ratios and targets, the receive rates, and how the cost
// per byte grows with the body.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The cases in the order of the table.
    explicit RatioReporter(std::vector<std::string> cases) : order_(std::move(cases)) {}

    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

    // After Finalize: the benchmarks that failed, the cases compared (with
    // results for the library and its floor), those above their time
    // target or not flat, and those that allocate more than their ceiling.
    int errors() const { return errors_; }
    int compared() const { return compared_; }
    int time_missed() const { return time_missed_; }
    int alloc_missed() const { return alloc_missed_; }

private:
    struct Result {
        double seconds = 0;     // real time per operation
        double bytes = 0;       // datagram bytes per operation
        double allocs = 0;      // heap allocations per operation
        double alloc_bytes = 0; // bytes asked for per operation
        int repetitions = 1;
    };
    std::map<std::string, Result> results_;
    std::vector<std::string> order_;
    int errors_ = 0;
    int compared_ = 0;
    int time_missed_ = 0;
    int alloc_missed_ = 0;
};

} // namespace zorv_bench
