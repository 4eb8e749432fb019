// SPDX-License-Identifier: MIT
// guard_bench.cpp - the replay guard per sender beside the guard of 0.2 (its
// baseline), on the same messages, in one binary: a fresh message from one
// of 1, 100 or 1,000 senders, a replay refused, and a fleet of 1,000
// devices announcing in one second, with the share of genuine messages
// that each lets through. Opens no socket.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal.hpp"
#include "time_arith.hpp"

namespace {

using zorv::detail::JsonPtr;

constexpr int64_t kWindow = 60;

// The guard of 0.2 and the one of 0.4 behind one face.
struct Old {
    Old() : guard(std::make_unique<Zorv_replay_t>()) { Zorv_replay_init(guard.get()); }
    bool check(const Zorv_devinfo_t *device, Zorv_msg_t *msg)
    {
        return Zorv_replay_check(guard.get(), device, msg);
    }
    std::unique_ptr<Zorv_replay_t> guard;
};

struct New {
    bool check(const Zorv_devinfo_t *device, Zorv_msg_t *msg)
    {
        return Zorv_guard_check(guard.get(), device, msg);
    }
    std::unique_ptr<Zorv_guard_t, decltype(&Zorv_guard_free)> guard{Zorv_guard_new(nullptr),
                                                                    &Zorv_guard_free};
};

// The verified signed messages of a number of senders, each with a
// signature whose first digits count its messages, so that every check
// sees a message that has not been seen.
class Senders {
public:
    explicit Senders(int64_t count) : body_(json_object_new_object())
    {
        for (unsigned i = 0; i < count; ++i) {
            char source[Zorv_ADDR_LEN + 1];
            std::snprintf(source, sizeof source, "00000000-0000-4000-8000-%012u", i % 1000000);
            sources_.emplace_back(source);
            signatures_.emplace_back(64, 'a');
        }
        device_.timestampAge = kWindow;
        start_ = zorv::detail::now_seconds();
    }

    // The n-th message: sender n % count, sixteen messages per sender in
    // each second of time stamps from now on.
    Zorv_msg_t &message(uint64_t n)
    {
        const std::size_t s = n % sources_.size();
        std::snprintf(signatures_[s].data(), 17, "%016llx", static_cast<unsigned long long>(n));
        signatures_[s][16] = 'a';
        msg_ = Zorv_msg_t{};
        msg_.jmsg = body_.get();
        msg_.source = sources_[s].c_str();
        msg_.signature = signatures_[s].c_str();
        msg_.cipher_flag = Zorv_CIPHER_HMAC_SHA256;
        msg_.timestamp =
            static_cast<time_t>(start_ + static_cast<int64_t>(n / (16 * sources_.size())));
        return msg_;
    }
    const Zorv_devinfo_t *device() const { return &device_; }

private:
    JsonPtr body_;
    std::vector<std::string> sources_;
    std::vector<std::string> signatures_;
    Zorv_devinfo_t device_{};
    Zorv_msg_t msg_{};
    int64_t start_ = 0;
};

void report(benchmark::State &state, uint64_t accepted, uint64_t checked)
{
    state.counters["accepted"] = benchmark::Counter(
        checked == 0 ? 0.0 : static_cast<double>(accepted) / static_cast<double>(checked));
}

// Only the making of the messages that the other cases check: what is not
// the guards' own.
void messages(benchmark::State &state)
{
    Senders senders(state.range(0));
    uint64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(senders.message(n++).timestamp);
}

// A fresh message from one of range(0) senders.
template <class Guard>
void fresh(benchmark::State &state)
{
    Senders senders(state.range(0));
    Guard guard;
    uint64_t n = 0, accepted = 0;
    for (auto _ : state)
        accepted += guard.check(senders.device(), &senders.message(n++)) ? 1 : 0;
    report(state, accepted, n);
}

// The same message again, once it is held, among 1,000 senders' traffic.
template <class Guard>
void replay(benchmark::State &state)
{
    Senders senders(1000);
    Guard guard;
    uint64_t n = 0;
    for (; n < 200; ++n)
        guard.check(senders.device(), &senders.message(n));
    Zorv_msg_t held = senders.message(n);
    guard.check(senders.device(), &held);
    uint64_t refused = 0, checks = 0;
    for (auto _ : state) {
        Zorv_msg_t copy = held;
        refused += guard.check(senders.device(), &copy) ? 0 : 1;
        ++checks;
    }
    state.counters["refused"] =
        benchmark::Counter(static_cast<double>(refused) / static_cast<double>(checks));
}

// 1,000 devices announcing in one second, to a new guard each time.
template <class Guard>
void fleet(benchmark::State &state)
{
    Senders senders(1000);
    uint64_t accepted = 0, checked = 0;
    for (auto _ : state) {
        Guard guard;
        for (uint64_t d = 0; d < 1000; ++d, ++checked)
            accepted += guard.check(senders.device(), &senders.message(d)) ? 1 : 0;
    }
    report(state, accepted, checked);
}

void fresh_0_2(benchmark::State &state) { fresh<Old>(state); }
void fresh_guard(benchmark::State &state) { fresh<New>(state); }
void replay_0_2(benchmark::State &state) { replay<Old>(state); }
void replay_guard(benchmark::State &state) { replay<New>(state); }
void fleet_0_2(benchmark::State &state) { fleet<Old>(state); }
void fleet_guard(benchmark::State &state) { fleet<New>(state); }

} // namespace

BENCHMARK(messages)->ArgName("senders")->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(fresh_0_2)->ArgName("senders")->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(fresh_guard)->ArgName("senders")->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(replay_0_2);
BENCHMARK(replay_guard);
BENCHMARK(fleet_0_2);
BENCHMARK(fleet_guard);

BENCHMARK_MAIN();
