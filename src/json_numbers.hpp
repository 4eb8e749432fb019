// SPDX-License-Identifier: MIT
// json_numbers.hpp - numbers that every text the library writes holds as
// standard JSON (RFC 8259), whatever text they were parsed from.
//
// json-c's tokener accepts number texts that JSON does not ("1.", "01.5",
// "1.e5", "-.5", "NaN", "Infinity") and keeps the text of a double to
// write it back unchanged. A peer may send them, so they are still read;
// they are never written out as they came.
#pragma once

#include <string_view>

#include "internal.hpp"

namespace zorv::detail {

// Whether text is one number of the JSON grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) noexcept;

// Whether a double has no JSON number: NaN and the infinities, which every
// writer writes as null.
bool has_no_json_number(double d) noexcept;

// The json-c serializer of such doubles: "null".
int write_null(json_object *value, printbuf *pb, int level, int flags);

// Where a tree comes from: the tokener's parse, whose doubles have no
// user data but a kept text, or anywhere (a caller's own serializers and
// user data are then left alone).
enum class Origin { Parsed, Any };

// Makes every double in the tree under value write as standard JSON with
// json-c's own serializer too: a kept text that is not a JSON number gives
// way to the value, written by json-c's standard serializer, and NaN and
// the infinities (with a kept text or without) write as null. A kept text
// that is a JSON number stays, even where the value is out of range
// ("1e400"): it is the peer's own valid text. A double with a serializer
// of the caller's own is left alone. Nothing else changes.
void standardize_numbers(json_object *value, Origin origin);

} // namespace zorv::detail
