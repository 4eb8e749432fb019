// SPDX-License-Identifier: MIT
// fuzz_json_write.cpp - the senders' serializer against a corrected
// reference on any tree that json-c parses from the input: json-c's bytes
// where json-c writes standard JSON and the right number, and the corrected
// text where it does not (zorv_fuzz::reference_text): with and without the
// no-zero flag, with doubles of json-c's standard serializer (or the parsed
// ones, which keep their text), with serializers of the caller's own on
// some values, and under a number format set for the process. Every text
// written is standard JSON.
//
// The first byte of an input chooses among these; the rest is the JSON text.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <json-c/linkhash.h>
#include <json-c/printbuf.h>

#include "json_parse.hpp"
#include "json_reference.hpp"
#include "json_write.hpp"

namespace {

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

unsigned long g_written = 0;
unsigned long g_trees = 0;

int custom_serializer(json_object *, printbuf *pb, int, int)
{
    return printbuf_memappend(pb, "\"own\"", 5);
}

// Replaces the parsed doubles (which keep their text) by doubles of the
// standard serializer, and gives every third value a serializer of its own
// when asked.
void rework(json_object *v, bool plain_doubles, bool own_serializers, unsigned &count)
{
    auto fresh = [&](json_object *child) -> json_object * {
        if (plain_doubles && json_object_is_type(child, json_type_double))
            return json_object_new_double(json_object_get_double(child));
        return nullptr;
    };
    if (json_object_is_type(v, json_type_object)) {
        for (lh_entry *e = json_object_get_object(v)->head; e != nullptr; e = e->next) {
            auto *child = static_cast<json_object *>(lh_entry_v(e));
            if (json_object *d = fresh(child))
                json_object_object_add(v, static_cast<const char *>(lh_entry_k(e)), d);
            rework(static_cast<json_object *>(lh_entry_v(e)), plain_doubles, own_serializers,
                   count);
        }
    } else if (json_object_is_type(v, json_type_array)) {
        for (std::size_t i = 0; i < json_object_array_length(v); ++i) {
            if (json_object *d = fresh(json_object_array_get_idx(v, i)))
                json_object_array_put_idx(v, i, d);
            rework(json_object_array_get_idx(v, i), plain_doubles, own_serializers, count);
        }
    }
    if (v != nullptr && own_serializers && ++count % 3 == 0)
        json_object_set_serializer(v, custom_serializer, nullptr, nullptr);
}

const char *const kFormats[] = {nullptr, "%.3f", "%.17G", "%.17g"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > zorv::detail::kMaxDatagram)
        return 0;
    const unsigned mode = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(zorv::detail::kMaxNesting));
    zorv::detail::JsonPtr tree(json_tokener_parse_ex(tok.get(), text, static_cast<int>(size - 1)));
    if (json_tokener_get_error(tok.get()) != json_tokener_success)
        return 0;
    ++g_trees;
    unsigned count = 0;
    rework(tree.get(), (mode & 2) != 0, (mode & 4) != 0, count);
    // Before the write, which turns them into standard doubles.
    const std::vector<zorv_fuzz::LaxDouble> lax = zorv_fuzz::lax_doubles(tree.get());
    const char *format = kFormats[(mode >> 3) & 3];
    if (format != nullptr)
        json_c_set_serialization_double_format(format, JSON_C_OPTION_GLOBAL);

    int flags = JSON_C_TO_STRING_PLAIN | ((mode & 1) != 0 ? JSON_C_TO_STRING_NOZERO : 0);
    std::string ours;
    bool written = zorv::detail::write_json(tree.get(), flags, ours);
    // After the library's write: the reference standardizes the tree. A
    // lax number text is written in the standard format, whatever the
    // format set for the process.
    zorv_fuzz::give_standard_texts(lax);
    std::string expected = zorv_fuzz::reference_text(tree.get(), flags);
    if (format != nullptr)
        json_c_set_serialization_double_format(nullptr, JSON_C_OPTION_GLOBAL);

    if (!written) {
        std::fprintf(stderr, "left to json-c without cause, mode %u: %s\n", mode, expected.c_str());
        std::abort();
    }
    ++g_written;
    if (ours != expected) {
        std::fprintf(stderr, "different text, mode %u\nours:      %s\nreference: %s\n", mode,
                     ours.c_str(), expected.c_str());
        std::abort();
    }
    if (!zorv_fuzz::is_strict_json(ours)) {
        std::fprintf(stderr, "not JSON, mode %u: %s\n", mode, ours.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    std::printf("json_write: %lu of %lu trees written by the library\n", g_written, g_trees);
    return g_written > 0 ? 0 : 1;
}
