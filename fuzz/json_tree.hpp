// SPDX-License-Identifier: MIT
// json_tree.hpp - whether two json-c trees are the same: the same types in
// the same places, the same keys in the same order, the same strings byte
// for byte, the same numbers bit for bit, and the same serialized text
// (which covers a double that keeps the text it was parsed from).
#pragma once

#include <string>

#include <json-c/json.h>

namespace zorv_fuzz {

bool same_tree(json_object *a, json_object *b);

// A short description of a tree for a finding's report.
std::string describe(json_object *value);

} // namespace zorv_fuzz
