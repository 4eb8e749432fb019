// SPDX-License-Identifier: MIT
// json_reference.hpp - what the library's JSON texts are checked against:
// a grammar check of RFC 8259 written apart from the library, and json-c's
// text of a tree corrected where json-c writes no JSON or the wrong number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The doubles of a tree whose kept text is no JSON number (json-c keeps
// "1.", "01.5" or "1.e5" as it read them), with their values: found before
// the library's write, which standardizes the tree and so hides them.
struct LaxDouble {
    json_object *value;
    double number;
};
std::vector<LaxDouble> lax_doubles(json_object *tree);

// Gives each lax double the text that the library writes for it whatever
// number format the caller set: json-c's standard "%.17g", with ".0" where
// it shows neither point nor exponent. NaN and the infinities are left to
// Zorv_json_standardize (null).
void give_standard_texts(const std::vector<LaxDouble> &lax);

} // namespace zorv_fuzz
