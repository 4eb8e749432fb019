// SPDX-License-Identifier: MIT
// pieces_bench.cpp - each piece of the library's fast path beside the json-c
// or Nettle call that it replaces, on the same input, in one binary: the
// parse, the serialization and the signature compare. Opens no socket.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <nettle/base16.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include "hex_compare.hpp"
#include "internal.hpp"
#include "json_parse.hpp"
#include "json_scan.hpp"
#include "json_write.hpp"
#include "view_read.hpp"

namespace {

using zorv::detail::JsonPtr;

// Lets a unique_ptr own a json-c tokener, so that it is freed on each way out of the scope.
struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

// The alive notification as it arrives, and bodies of readings and of one
// string of about 60 KiB.
std::string alive_text()
{
    // The signature is 64 letters, the length of a SHA-256 HMAC in hex. It only has to look right,
    // because the parse cases never verify it.
    return R"({"header":{"version":"0.4","targets":[],"source":"00000000-0000-4000-8000-000000000001",)"
           R"("devType":"sensor.temperature","msgType":"notify","action":"alive",)"
           R"("cipher":"hmac-sha256","signature":")" +
           std::string(64, 'a') + R"(","timestamp":1767225600},"body":{"timeout":120}})";
}

JsonPtr readings(int n)
{
    JsonPtr body(json_object_new_object());
    json_object *list = json_object_new_array();
    // The add hands the list's reference to the body, so `list` is only borrowed from here on. It
    // stays valid for the appends below while the body lives, and must not be put separately.
    json_object_object_add(body.get(), "readings", list);
    for (int i = 0; i < n; ++i) {
        json_object *r = json_object_new_object();
        json_object_object_add(r, "id", json_object_new_int(i));
        json_object_object_add(r, "name",
                               json_object_new_string(("probe-" + std::to_string(i)).c_str()));
        // Values run from 21.25 to 27.25 and repeat every seven readings. The flag below is false
        // for each third one, starting at reading 0.
        json_object_object_add(r, "value", json_object_new_double(21.25 + i % 7));
        json_object_object_add(r, "ok", json_object_new_boolean(i % 3 != 0));
        json_object_array_add(list, r);
    }
    return body;
}

JsonPtr prose(std::size_t size)
{
    std::string text;
    // Whole phrases of 55 characters are added, so the text may pass the size asked for: for
    // 61,440 it stops after 1,118 phrases, at 61,490. None of the characters needs a JSON escape.
    while (text.size() < size)
        text += "the quick brown fox jumps over the lazy dog 0123456789 ";
    JsonPtr body(json_object_new_object());
    json_object_object_add(body.get(), "text", json_object_new_string(text.c_str()));
    return body;
}

// json-c keeps the returned text inside `v`. Returning a std::string copies it, which lets input()
// pass trees that are destroyed right after the call.
std::string text_of(json_object *v) { return json_object_to_json_string_ext(v, 0); }

// 1,030 readings are about 60 KiB of text.
constexpr int kReadings60K = 1030;

const std::string &input(int which)
{
    // Built once, on the first call, and shared by the cases after that. The order must match
    // kInputNames and the choices in body_of(), and `which` must be 0, 1 or 2, as nothing checks
    // it.
    static const std::string texts[] = {alive_text(), text_of(readings(kReadings60K).get()),
                                        text_of(prose(std::size_t{60} * 1024).get())};
    return texts[which];
}

const char *const kInputNames[] = {"alive", "readings60K", "string60K"};

void parse_json_c(benchmark::State &state)
{
    const std::string &t = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A new tokener for each pass, so its allocation and release are part of the time
        // measured, as is the freeing of the tree.
        std::unique_ptr<json_tokener, TokenerFree> tok(
            json_tokener_new_ex(zorv::detail::kMaxNesting));
        JsonPtr v(json_tokener_parse_ex(tok.get(), t.data(), static_cast<int>(t.size())));
        benchmark::DoNotOptimize(v.get());
    }
    state.SetLabel(kInputNames[state.range(0)]);
}

void parse_library(benchmark::State &state)
{
    const std::string &t = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        json_tokener_error err = json_tokener_success;
        JsonPtr v(zorv::detail::parse_json(t.data(), t.size(), &err));
        benchmark::DoNotOptimize(v.get());
    }
    state.SetLabel(kInputNames[state.range(0)]);
}

// Gives the tree that matches input(which), owned by the caller. The two large ones are built
// directly; the alive message exists only as text, so it is parsed.
JsonPtr body_of(int which)
{
    if (which == 1)
        return readings(kReadings60K);
    if (which == 2)
        return prose(std::size_t{60} * 1024);
    return JsonPtr(json_tokener_parse(input(0).c_str()));
}

void write_json_c(benchmark::State &state)
{
    JsonPtr v = body_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t len = 0;
        // The text belongs to `v`, which keeps its print buffer between calls. Later passes
        // therefore write into storage that has already grown, and nothing is freed here.
        benchmark::DoNotOptimize(
            json_object_to_json_string_length(v.get(), JSON_C_TO_STRING_NOZERO, &len));
    }
    state.SetLabel(kInputNames[state.range(0)]);
}

void write_library(benchmark::State &state)
{
    JsonPtr v = body_of(static_cast<int>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        // A false return means that the writer did not produce the text, so the case ends with an
        // error instead of reporting a time for work not done. The loop must be left after
        // SkipWithError.
        if (!zorv::detail::write_json(v.get(), JSON_C_TO_STRING_NOZERO, out)) {
            state.SkipWithError("left to json-c");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(kInputNames[state.range(0)]);
}

const uint8_t kDigest[SHA256_DIGEST_SIZE] = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};

std::string digest_hex()
{
    // 64 digits and a terminator. Nettle's encoder writes no terminator, so the zero fill is what
    // ends the string for the conversion on return.
    char hex[2 * SHA256_DIGEST_SIZE + 1] = {};
    base16_encode_update(hex, SHA256_DIGEST_SIZE, kDigest);
    return hex;
}

void compare_nettle(benchmark::State &state)
{
    const std::string hex = digest_hex();
    for (auto _ : state) {
        // The check that the library made before: digits, decode, compare.
        bool ok = true;
        // Nettle's decoder skips white space, so the digits are checked separately first. The
        // input is valid hex, so all 64 characters are looked at.
        for (char c : hex)
            ok = ok && std::isxdigit(static_cast<unsigned char>(c)) != 0;
        uint8_t claimed[SHA256_DIGEST_SIZE];
        base16_decode_ctx dec;
        base16_decode_init(&dec);
        std::size_t out = sizeof claimed;
        // The && order matters: `claimed` is compared only once the decoder has filled it. The
        // digest matches its own hex, so each pass runs through to the full compare.
        ok = ok && base16_decode_update(&dec, &out, claimed, hex.size(), hex.data()) == 1 &&
             base16_decode_final(&dec) == 1 && memeql_sec(claimed, kDigest, sizeof claimed) != 0;
        benchmark::DoNotOptimize(ok);
    }
}

void compare_library(benchmark::State &state)
{
    const std::string hex = digest_hex();
    for (auto _ : state)
        benchmark::DoNotOptimize(zorv::detail::hex_equals(hex.data(), kDigest, SHA256_DIGEST_SIZE));
}

// The view path's check of the same texts: the scan alone, no tree.
void scan_library(benchmark::State &state)
{
    const std::string &text = input(static_cast<int>(state.range(0)));
    state.SetLabel(kInputNames[state.range(0)]);
    for (auto _ : state)
        benchmark::DoNotOptimize(zorv::detail::scan_message(text.data(), text.size()));
    // Lets the report show bytes per second, which makes the short alive message comparable with
    // the two large texts.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// An is-alive query whose known answers list 1,000 addresses, none of
// them the device's: what a device spends to learn that it must answer.
std::string known_query()
{
    std::string text =
        R"({"header":{"version":"0.4","source":"00000000-0000-4000-8000-0000000000aa",)"
        R"("targets":[],"devType":"zorv.tool","msgType":"request","action":"isAlive",)"
        R"("cipher":"none","signature":"","timestamp":1767225600},"body":{"known":[)";
    // The longest entry takes 39 characters, a comma, two quotes and a 36-character address, and
    // 40 bytes with the terminator.
    char addr[48];
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(addr, sizeof addr, "%s\"00000000-0000-4000-8000-%012d\"", i ? "," : "", i);
        text += addr;
    }
    return text + "]}}";
}

// The listed addresses end in 000000000000 to 000000000999, so this one equals none of them and no
// early match can shorten the search.
constexpr const char *kUnknown = "00000000-0000-4000-8000-999999999999";

// The tree path: the message parsed into its tree, then the list read.
void known_tree(benchmark::State &state)
{
    const std::string text = known_query();
    for (auto _ : state) {
        json_tokener_error err = json_tokener_success;
        // The tree is built and freed within each pass, so both costs count beside the search
        // itself.
        JsonPtr msg(zorv::detail::parse_json(text.data(), text.size(), &err));
        benchmark::DoNotOptimize(Zorv_isAliveKnown_match(msg.get(), kUnknown));
    }
}

// The view path: the text checked and cut into a view, then the list read.
void known_view(benchmark::State &state)
{
    const std::string text = known_query();
    std::vector<char> buffer(text.size() + 1);
    Zorv_businfo_t bus{};
    // No socket is behind this bus; -1 keeps the zeroed descriptor from naming descriptor 0.
    bus.sfd = -1;
    for (auto _ : state) {
        // check_view is given a writable buffer, so each pass starts from a fresh copy of the
        // text. The copy is timed too.
        std::memcpy(buffer.data(), text.data(), text.size());
        Zorv_view_t view{};
        zorv::detail::check_view(&bus, buffer.data(), text.size(), buffer.size(), &view);
        benchmark::DoNotOptimize(Zorv_view_isAliveKnown_match(&view, kUnknown));
    }
}

} // namespace

// DenseRange(0, 2) runs a case with 0, 1 and 2, the indexes of input() and kInputNames. A further
// input needs an entry in both, a branch in body_of() and a wider range here.
BENCHMARK(scan_library)->DenseRange(0, 2);
BENCHMARK(known_tree);
BENCHMARK(known_view);
BENCHMARK(parse_json_c)->DenseRange(0, 2);
BENCHMARK(parse_library)->DenseRange(0, 2);
BENCHMARK(write_json_c)->DenseRange(0, 2);
BENCHMARK(write_library)->DenseRange(0, 2);
BENCHMARK(compare_nettle);
BENCHMARK(compare_library);

BENCHMARK_MAIN();
