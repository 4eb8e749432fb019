// SPDX-License-Identifier: MIT
// json_tree.cpp - the comparison of two json-c trees.
#include "json_tree.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorv_fuzz {

namespace {

// Compares two json-c trees node by node, and a header scan with the tree parsed by json-c.
// same_tree settles null pointers and types first, then compares scalars directly and hands
// objects and arrays to helpers that call it again for each child, stopping at the first
// difference. Numbers must agree in value and in serialized text. same_header first matches
// presence and object-ness, then runs same_field over the header fields, with kind_of translating
// json-c's types into the scan's kinds.
bool same_serialization(json_object *a, json_object *b)
{
    std::size_t la = 0;
    std::size_t lb = 0;
    const char *ta = json_object_to_json_string_length(a, JSON_C_TO_STRING_PLAIN, &la);
    // json-c keeps the text in the object and rewrites it at the next serialization. The copy
    // keeps the first text intact even when a and b are the same object.
    std::string copy(ta, la);
    const char *tb = json_object_to_json_string_length(b, JSON_C_TO_STRING_PLAIN, &lb);
    return copy == std::string(tb, lb);
}

bool same_object(json_object *a, json_object *b)
{
    if (json_object_object_length(a) != json_object_object_length(b))
        return false;
    // The entry list runs in insertion order, so {"a":1,"b":2} and {"b":2,"a":1} have equal
    // lengths but differ at the first key.
    lh_entry *ea = json_object_get_object(a)->head;
    lh_entry *eb = json_object_get_object(b)->head;
    for (; ea != nullptr && eb != nullptr; ea = ea->next, eb = eb->next) {
        if (std::strcmp(static_cast<const char *>(lh_entry_k(ea)),
                        static_cast<const char *>(lh_entry_k(eb))) != 0 ||
            !same_tree(static_cast<json_object *>(lh_entry_v(ea)),
                       static_cast<json_object *>(lh_entry_v(eb))))
            return false;
    }
    return ea == nullptr && eb == nullptr;
}

bool same_array(json_object *a, json_object *b)
{
    std::size_t n = json_object_array_length(a);
    if (n != json_object_array_length(b))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!same_tree(json_object_array_get_idx(a, i), json_object_array_get_idx(b, i)))
            return false;
    return true;
}

} // namespace

bool same_tree(json_object *a, json_object *b)
{
    // json-c represents JSON null as a null pointer, so this is where null members and elements
    // are compared: equal only when both are null.
    if (a == nullptr || b == nullptr)
        return a == b;
    json_type type = json_object_get_type(a);
    if (type != json_object_get_type(b))
        return false;
    switch (type) {
    case json_type_null:
        return true;
    case json_type_boolean:
        return json_object_get_boolean(a) == json_object_get_boolean(b);
    case json_type_int:
        // Each getter clamps where the other is exact: -1 and -2 both read as 0 unsigned, while
        // 2^63 and 2^63+1 both read as INT64_MAX signed. Together they tell all integers apart.
        return json_object_get_int64(a) == json_object_get_int64(b) &&
               json_object_get_uint64(a) == json_object_get_uint64(b) && same_serialization(a, b);
    case json_type_double: {
        // Bit for bit: -0.0 and 0.0 differ, and so may two NaNs.
        return std::bit_cast<uint64_t>(json_object_get_double(a)) ==
                   std::bit_cast<uint64_t>(json_object_get_double(b)) &&
               same_serialization(a, b);
    }
    // Strings may hold NUL bytes, so the length decides, not a terminator. Checking it first also
    // keeps memcmp within both buffers.
    case json_type_string:
        return json_object_get_string_len(a) == json_object_get_string_len(b) &&
               std::memcmp(json_object_get_string(a), json_object_get_string(b),
                           static_cast<std::size_t>(json_object_get_string_len(a))) == 0;
    case json_type_object:
        return same_object(a, b);
    case json_type_array:
        return same_array(a, b);
    }
    return false;
}

std::string describe(json_object *value)
{
    if (value == nullptr)
        return "(null)";
    std::string text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
    // Cuts by bytes: a text of 200 stays whole, one of 201 becomes 200 plus the dots. The cut may
    // fall inside a UTF-8 character.
    return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

namespace {

using Kind = zorv::detail::HeaderScan::Kind;

// A null pointer has json_type_null and so gives Kind::Null. A missing key never gets here, as
// same_field handles it first.
Kind kind_of(json_object *value)
{
    switch (json_object_get_type(value)) {
    case json_type_null:
        return Kind::Null;
    case json_type_boolean:
        return Kind::Bool;
    case json_type_double:
        return Kind::Double;
    case json_type_int:
        return Kind::Int;
    case json_type_object:
        return Kind::Object;
    case json_type_array:
        return Kind::Array;
    case json_type_string:
        return Kind::String;
    }
    return Kind::Absent;
}

bool same_field(const zorv::detail::HeaderScan::Field &f, json_object *header, const char *key)
{
    json_object *value = nullptr;
    // The lookup succeeds for a key whose value is null, so a missing member must be Absent in the
    // scan and a null one must be Null.
    if (!json_object_object_get_ex(header, key, &value))
        return f.kind == Kind::Absent;
    if (f.kind != kind_of(value))
        return false;
    if (f.kind == Kind::String)
        return std::string_view(f.text, f.len) ==
               std::string_view(json_object_get_string(value),
                                static_cast<std::size_t>(json_object_get_string_len(value)));
    if (f.kind == Kind::Int)
        return f.integer == json_object_get_int64(value);
    // The other kinds match by kind alone: targets holding two different arrays count as the same,
    // and so do the doubles 1.5 and 2.5.
    return true;
}

} // namespace

bool same_header(const zorv::detail::HeaderScan &scan, json_object *tree)
{
    json_object *header = nullptr;
    // A null tree, or one that is an array or a scalar, counts as having no header.
    bool present = json_object_is_type(tree, json_type_object) &&
                   json_object_object_get_ex(tree, "header", &header);
    if (scan.present != present)
        return false;
    if (!present)
        return true;
    if (scan.object != json_object_is_type(header, json_type_object))
        return false;
    // For {"header":5} both sides agree that the header is present but no object, and there are no
    // fields to compare.
    if (!scan.object)
        return true;
    return same_field(scan.version, header, "version") &&
           same_field(scan.source, header, "source") &&
           same_field(scan.targets, header, "targets") &&
           same_field(scan.devType, header, "devType") &&
           same_field(scan.msgType, header, "msgType") &&
           same_field(scan.action, header, "action") && same_field(scan.cipher, header, "cipher") &&
           same_field(scan.signature, header, "signature") &&
           same_field(scan.timestamp, header, "timestamp");
}

} // namespace zorv_fuzz
