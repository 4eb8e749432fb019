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
// without JSON_C_TO_STRING_NOZERO. A value with a serializer or user data
// of its own is written by json-c. False, with out undefined, when the text
// must come from json-c as a whole: other flags, a number format set with
// json_c_set_serialization_double_format, or a json-c whose objects this
// writer does not know.
bool write_json(json_object *value, int flags, std::string &out);

} // namespace zorv::detail
