// SPDX-License-Identifier: MIT
// json_parse.hpp - the parse of a received datagram: a direct parser for the
// plain JSON that messages are made of, building the very json-c values that
// json-c's tokener builds, with the tokener itself for everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <json-c/json_tokener.h>

#include "internal.hpp"

namespace zorv::detail {

// Nesting limit of every parse, as json-c counts it (a scalar takes a level
// of its own).
inline constexpr int kMaxNesting = 32;

// The value of the len bytes at text when they are one object or array of
// the plain subset: no escapes, no exponents, integers of at most 18
// digits, only ASCII, space, tab, newline and carriage return between
// tokens, and at most 30 levels of nesting. Anything outside that gives
// nullopt, and only the tokener can say what it means. A value returned is
// the tree that json-c's tokener gives for the same bytes.
std::optional<JsonPtr> parse_plain(const char *text, std::size_t len);

// The header of a message as the tree of parse_plain holds it, found by a
// scan that makes no tree: for each field, the kind of the last value of
// that key in the last "header" of the root (a repeated key replaces the
// value, as in the tree), and for strings and integers its text.
struct HeaderScan {
    enum class Kind : uint8_t { Absent, String, Int, Double, Bool, Null, Object, Array };
    struct Field {
        Kind kind = Kind::Absent;
        const char *text = nullptr; // a string's bytes between the quotes, a number's text
        std::size_t len = 0;
        int64_t integer = 0; // the value of an Int
    };
    bool present = false; // the root is an object with a "header"
    bool object = false;  // ... which is an object
    Field version, source, targets, devType, msgType, action, cipher, signature, timestamp;
};

// The header of the len bytes at text when parse_plain takes them (nullopt
// when it does not), without making the tree.
std::optional<HeaderScan> scan_plain_header(const char *text, std::size_t len);

// The parse of len bytes as json_tokener_parse_ex on a new tokener of
// nesting limit kMaxNesting gives it: the value (NULL for JSON null and for
// a failure) and the tokener's error, with the value's numbers standardized
// (standardize_numbers) so that it writes as standard JSON. Texts outside the plain subset go to
// a tokener of the calling thread's own, kept across calls.
json_object *parse_json(const char *text, std::size_t len, json_tokener_error *error);

} // namespace zorv::detail
