// SPDX-License-Identifier: MIT
// json_reference.hpp - what the library's JSON texts are checked against:
// a grammar check of RFC 8259 written apart from the library, and json-c's
// text of a tree corrected where json-c writes no JSON or the wrong number.
#pragma once

#include <string>
#include <string_view>

#include <json-c/json.h>

namespace zorv_fuzz {

// Whether text is exactly one JSON value by the grammar of RFC 8259, with
// optional white space around it. Bytes from 0x80 on are taken inside
// strings as they are (json-c passes them through unchecked).
bool is_strict_json(std::string_view text);

// The text that the library's serializer must write for tree with flags
// (JSON_C_TO_STRING_PLAIN, with or without JSON_C_TO_STRING_NOZERO): json-c's
// plain text of the tree after Zorv_json_standardize (which the tree keeps),
// with, for the no-zero flag, every number's trailing fraction zeros
// dropped but one, the exponent kept whole.
std::string reference_text(json_object *tree, int flags);

} // namespace zorv_fuzz
