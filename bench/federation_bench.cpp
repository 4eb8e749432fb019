// SPDX-License-Identifier: MIT
// federation_bench.cpp - what signing costs a bridge's federation, beside
// its baseline in the same binary: the message payload written alone and
// written then signed; a federated payload read alone and verified then
// read; the replay guard's check with a full window of signatures. Opens
// no socket.
#include <array>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/federation.hpp"
#include "bridge/payloads.hpp"

namespace {

constexpr const char *kAddr = "0000d000-0000-4000-8000-000000000001";

// A received message as the bridge holds it: an alive notification with a
// body of about 0, 200 or 1,000 bytes.
zorv::Json message(int size)
{
    std::string pad(static_cast<std::size_t>(size == 0 ? 0 : size == 1 ? 200 : 1000), 'x');
    return *zorv::Json::parse(
        std::string(R"({"header":{"version":"0.4","source":")") + kAddr +
        R"(","targets":[],"devType":"sensor.temp","msgType":"notify","action":"alive",)"
        R"("cipher":"none","signature":"","timestamp":1700000000},"body":{"timeout":60,"pad":")" +
        pad + R"("}})");
}

zorv::Key key()
{
    zorv::Key k{};
    k.fill(7);
    return k;
}

zorvtool::Peer sender() { return {"10.0.0.1", 7477}; }

void write_payload(benchmark::State &state)
{
    zorv::Json m = message(static_cast<int>(state.range(0)));
    zorvtool::Peer from = sender();
    for (auto _ : state)
        benchmark::DoNotOptimize(zorvtool::message_payload(m.get(), from, "a"));
}

void write_payload_signed(benchmark::State &state)
{
    zorv::Json m = message(static_cast<int>(state.range(0)));
    zorv::Key k = key();
    zorvtool::Peer from = sender();
    uint64_t seq = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(zorvtool::sign_federated(
            zorvtool::message_payload(m.get(), from, "a"), k, 1700000000, seq++));
}

void read_federated(benchmark::State &state)
{
    zorv::Json m = message(static_cast<int>(state.range(0)));
    std::string payload = zorvtool::message_payload(m.get(), sender(), "a");
    std::string why;
    for (auto _ : state)
        benchmark::DoNotOptimize(zorvtool::parse_federated(payload, &why));
}

void read_federated_verified(benchmark::State &state)
{
    zorv::Json m = message(static_cast<int>(state.range(0)));
    zorv::Key k = key();
    std::string payload =
        zorvtool::sign_federated(zorvtool::message_payload(m.get(), sender(), "a"), k, 1, 1);
    std::string why;
    for (auto _ : state) {
        auto v = zorvtool::verify_federated(payload, k, &why);
        benchmark::DoNotOptimize(zorvtool::parse_federated(v->text, &why));
    }
}

// A fresh signature against a guard that holds a whole window's worth
// (state.range(0) of them), the oldest leaving as the new come.
void replay_check(benchmark::State &state)
{
    auto held = static_cast<std::size_t>(state.range(0));
    zorvtool::FederationReplay guard(held + 1);
    std::array<unsigned char, 32> mac{};
    uint64_t n = 0;
    auto next = [&] {
        ++n;
        for (std::size_t i = 0; i < 8; ++i)
            mac[i] = static_cast<unsigned char>(n >> (8 * i));
    };
    // One signature a millisecond's worth: held of them within 60 s.
    auto at = [&] { return static_cast<int64_t>(n * 60 / held); };
    for (std::size_t i = 0; i < held; ++i) {
        next();
        guard.check(mac, at(), at(), 60);
    }
    for (auto _ : state) {
        next();
        benchmark::DoNotOptimize(guard.check(mac, at(), at(), 60));
    }
}

BENCHMARK(write_payload)->DenseRange(0, 2);
BENCHMARK(write_payload_signed)->DenseRange(0, 2);
BENCHMARK(read_federated)->DenseRange(0, 2);
BENCHMARK(read_federated_verified)->DenseRange(0, 2);
BENCHMARK(replay_check)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
