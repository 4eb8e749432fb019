// SPDX-License-Identifier: MIT
// locator_bench.cpp - why the signature locator is a direct scan: its cost
// beside one regexec of the POSIX pattern that it replaces, on a small
// signed message and on a large one whose header comes after the body.
// Opens no socket.
#include <clocale>
#include <regex.h>
#include <string>

#include <benchmark/benchmark.h>

#include "signature.hpp"
#include "internal.hpp"

namespace {

// Group 1 is the quoted value in both patterns, so m[1] in regex gives its place. This one takes a
// value up to the next quote; kSignPattern matches only a run of zeros, which may be empty.
constexpr const char *kCheckPattern = "\"signature\"[[:space:]]*:[[:space:]]*\"([^\"]*)\"";
constexpr const char *kSignPattern = "\"signature\"[[:space:]]*:[[:space:]]*\"(0*)\"";

// Returns the member without enclosing braces, so that make can put it before or after the body.
// The signature goes in as it stands, so it must need no JSON escaping.
std::string header(const std::string &signature)
{
    return "\"header\":{\"version\":\"0.4\",\"targets\":[\"00000000-0000-4000-8000-0000000000aa\"],"
           "\"source\":\"00000000-0000-4000-8000-000000000001\",\"devType\":\"sensor.temperature\","
           "\"msgType\":\"notify\",\"action\":\"alive\",\"cipher\":\"hmac-sha256\","
           "\"signature\":\"" +
           signature + "\",\"timestamp\":1767225600}";
}

// The text and the mode of each case.
struct Text {
    std::string text;
    zorv::detail::Locate mode;
};

Text make(bool large, zorv::detail::Locate mode)
{
    // Both values have 64 digits. Sign needs the zeros: kSignPattern would not match the other
    // value.
    std::string sig = mode == zorv::detail::Locate::Sign ? std::string(64, '0')
                                                         : "0123456789abcdef0123456789abcdef"
                                                           "0123456789abcdef0123456789abcdef";
    if (!large)
        return {"{" + header(sig) + ",\"body\":{\"timeout\":120}}", mode};
    // 60 KiB of readings before the header: every byte is scanned.
    std::string body = "\"body\":{\"readings\":[";
    // The size is tested before each append, so the body passes 61,440 bytes by less than one
    // reading. The comma precedes every reading but the first, which leaves none trailing.
    for (int i = 0; body.size() < std::size_t{60} * 1024; ++i)
        body += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
                ",\"name\":\"probe\",\"value\":21.25}";
    return {"{" + body + "]}," + header(sig) + "}", mode};
}

void scan(benchmark::State &state, bool large, zorv::detail::Locate mode)
{
    Text t = make(large, mode);
    for (auto _ : state) {
        auto span = zorv::detail::locate_signature(t.text.c_str(), t.mode);
        benchmark::DoNotOptimize(span);
        // A search that finds nothing ends the case with an error instead of being reported as a
        // time. SkipWithError does not leave a range loop by itself, hence the break.
        if (!span) {
            state.SkipWithError("no span");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.text.size()));
}

void regex(benchmark::State &state, bool large, zorv::detail::Locate mode)
{
    std::setlocale(LC_ALL, "C");
    regex_t re;
    const char *pattern = mode == zorv::detail::Locate::Sign ? kSignPattern : kCheckPattern;
    // Compiled once, outside the loop, so that only regexec is timed. After a failed regcomp there
    // is nothing for regfree to release.
    if (regcomp(&re, pattern, REG_EXTENDED) != 0) {
        state.SkipWithError("regcomp failed");
        return;
    }
    Text t = make(large, mode);
    for (auto _ : state) {
        regmatch_t m[2];
        if (regexec(&re, t.text.c_str(), 2, m, 0) != 0) {
            state.SkipWithError("no match");
            // Leaves the loop rather than the function, so that regfree below still runs.
            break;
        }
        benchmark::DoNotOptimize(m[1].rm_so);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.text.size()));
    regfree(&re);
}

void register_all()
{
    for (bool large : {false, true}) {
        for (zorv::detail::Locate mode :
             {zorv::detail::Locate::Sign, zorv::detail::Locate::Check}) {
            std::string what =
                std::string(mode == zorv::detail::Locate::Sign ? "sign/" : "check/") +
                (large ? "60KiB-body-first" : "alive");
            // The scan and the regexec of one case are registered side by side under names that
            // differ only in the middle, such as locate/scan/sign/alive and
            // locate/regexec/sign/alive.
            benchmark::RegisterBenchmark(("locate/scan/" + what).c_str(), scan, large, mode);
            benchmark::RegisterBenchmark(("locate/regexec/" + what).c_str(), regex, large, mode);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
