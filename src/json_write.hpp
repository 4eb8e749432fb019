// SPDX-License-Identifier: MIT
// json_write.hpp - the serializer of the senders: json-c's compact text of
// a tree, byte for byte, written faster (strings escaped with a scan of
// eight bytes at a time, numbers with std::to_chars).
#pragma once

#include <string>

#include "internal.hpp"

namespace zorv::detail {

// Writes into out (cleared first) the text that json_object_to_json_string_ext
// gives for value with flags, which are JSON_C_TO_STRING_PLAIN, with or
// without JSON_C_TO_STRING_NOZERO, but always standard JSON: the no-zero
// flag keeps the exponent whole (json-c's drops its zeros), a kept number
// text that is not a JSON number gives way to the value, and NaN and the
// infinities are null. Under a number format set with
// json_c_set_serialization_double_format doubles are in that format (with
// the no-zero rule applied here), or in the standard one where the format
// gives no JSON number. A value with a serializer or user data of its own
// is written by json_c_text. False, with out undefined, when the text must
// come from json_c_text as a whole: other flags, or a json-c whose objects
// this writer does not know.
bool write_json(json_object *value, int flags, std::string &out);

// Appends the JSON string of the len bytes at s, escaped as json-c escapes
// them (write_json writes every string so).
void write_json_string(std::string &out, const char *s, std::size_t len);

// json-c's text of value (in value's own buffer), standard JSON where the
// numbers are json-c's: its doubles are standardized first (in place: see
// standardize_numbers) and the no-zero flag, which corrupts exponents in
// json-c, is dropped.
const char *json_c_text(json_object *value, int flags, std::size_t *len);

// How json-c writes a double: with its standard serializer, with the text
// kept from a parse, or with a serializer or user data of the caller's
// own. Own also for any value where json-c's objects are not known.
enum class DoubleWriter { Standard, KeptText, Own };
DoubleWriter double_writer(json_object *value);

} // namespace zorv::detail
