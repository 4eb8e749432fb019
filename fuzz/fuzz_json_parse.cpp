// SPDX-License-Identifier: MIT
// fuzz_json_parse.cpp - the library's parse against json-c's tokener on any
// bytes: both must accept and refuse the same texts, with the same error,
// and build the same tree, under the same nesting limit, but for numbers
// that the library standardizes (Zorv_json_standardize): json-c's text of
// every tree the library gives is standard JSON.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "json_parse.hpp"
#include "json_reference.hpp"
#include "json_tree.hpp"

namespace {

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};
using TokenerPtr = std::unique_ptr<json_tokener, TokenerFree>;

unsigned long g_plain = 0;
unsigned long g_inputs = 0;

[[noreturn]] void report(const char *what, const uint8_t *data, size_t size, json_object *ours,
                         json_object *theirs)
{
    std::fprintf(stderr, "%s on %zu bytes: \"%.*s\"\nours:   %s\njson-c: %s\n", what, size,
                 static_cast<int>(size < 300 ? size : 300), reinterpret_cast<const char *>(data),
                 zorv_fuzz::describe(ours).c_str(), zorv_fuzz::describe(theirs).c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > zorv::detail::kMaxDatagram)
        return 0;
    ++g_inputs;
    const char *text = reinterpret_cast<const char *>(data);

    // The library keeps its tokener across inputs: a reset that forgets
    // some state shows up here as a difference with a fresh one.
    json_tokener_error ours_error = json_tokener_success;
    zorv::detail::JsonPtr ours(zorv::detail::parse_json(text, size, &ours_error));

    TokenerPtr fresh(json_tokener_new_ex(zorv::detail::kMaxNesting));
    zorv::detail::JsonPtr theirs(json_tokener_parse_ex(fresh.get(), text, static_cast<int>(size)));
    json_tokener_error theirs_error = json_tokener_get_error(fresh.get());
    Zorv_json_standardize(theirs.get());

    if (ours_error != theirs_error)
        report("different errors", data, size, ours.get(), theirs.get());
    if (!zorv_fuzz::same_tree(ours.get(), theirs.get()))
        report("different trees", data, size, ours.get(), theirs.get());
    if (ours && !zorv_fuzz::is_strict_json(json_object_to_json_string_ext(ours.get(), 0)))
        report("written as no JSON", data, size, ours.get(), theirs.get());

    auto plain = zorv::detail::parse_plain(text, size);
    if (plain) {
        ++g_plain;
        if (theirs_error != json_tokener_success ||
            !zorv_fuzz::same_tree(plain->get(), theirs.get()))
            report("the plain parser differs", data, size, plain->get(), theirs.get());
    }
    // The scan that makes no tree takes the same texts, and finds the
    // header's fields that json-c's tree holds.
    auto scan = zorv::detail::scan_plain_header(text, size);
    if (scan.has_value() != plain.has_value())
        report("the scan and the plain parser take different texts", data, size, nullptr,
               theirs.get());
    if (scan && !zorv_fuzz::same_header(*scan, theirs.get()))
        report("the scan finds another header", data, size, nullptr, theirs.get());
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    std::printf("json_parse: %lu of %lu inputs parsed by the plain parser\n", g_plain, g_inputs);
    // The corpus holds the library's own messages, which are plain: none
    // parsed that way means the comparison no longer reaches it.
    return g_plain > 0 ? 0 : 1;
}
