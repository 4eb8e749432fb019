// SPDX-License-Identifier: MIT
// json_tree.hpp - whether two json-c trees are the same: the same types in
// the same places, the same keys in the same order, the same strings byte
// for byte, the same numbers bit for bit, and the same serialized text
// (which covers a double that keeps the text it was parsed from).
#pragma once

#include <string>

#include <json-c/json.h>

#include "json_parse.hpp"

namespace zorv_fuzz {

bool same_tree(json_object *a, json_object *b);

// Whether the header that a scan found is the "header" member of tree:
// present and an object alike, and each field of the same kind, with the
// same bytes for strings and the same value for integers.
bool same_header(const zorv::detail::HeaderScan &scan, json_object *tree);

// A short description of a tree for a finding's report.
std::string describe(json_object *value);

} // namespace zorv_fuzz
