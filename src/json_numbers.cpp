// SPDX-License-Identifier: MIT
// json_numbers.cpp - standard JSON numbers in every written text.
#include "boundary.hpp"
#include "json_numbers.hpp"
#include "json_write.hpp"

#include <cmath>
#include <cstring>

#include <json-c/linkhash.h>
#include <json-c/printbuf.h>

namespace zorv::detail {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The digits from p on; p moves past them. At least one.
bool digits(std::string_view text, std::size_t &p) noexcept
{
    std::size_t start = p;
    while (p < text.size() && is_digit(text[p]))
        ++p;
    // No progress means no digit, which is what refuses "1." and "1e+".
    return p > start;
}

// How a double is written. json-c keeps a parsed text as the user data of
// json_object_userdata_to_json_string; on a tree of the tokener's that is
// the only user data a double has.
DoubleWriter writer_of(json_object *value, Origin origin)
{
    // In a tree from anywhere, user data may be a caller's own and need not be text, so
    // double_writer decides. In a parsed tree a non-null pointer is enough.
    if (origin == Origin::Any)
        return double_writer(value);
    return json_object_get_userdata(value) != nullptr ? DoubleWriter::KeptText
                                                      : DoubleWriter::Standard;
}

void standardize_double(json_object *value, Origin origin)
{
    DoubleWriter writer = writer_of(value, origin);
    if (writer == DoubleWriter::Own)
        return;
    double d = json_object_get_double(value);
    // User data is read as a string only for KeptText; for the other writers nothing says that it
    // is one.
    const char *text = writer == DoubleWriter::KeptText
                           ? static_cast<const char *>(json_object_get_userdata(value))
                           : nullptr;
    if (has_no_json_number(d)) {
        // "1e400" reads as infinity but is valid JSON text and stays; "NaN", or an infinity
        // without a text, gets write_null.
        if (text == nullptr || !is_json_number(text))
            json_object_set_serializer(value, write_null, nullptr, nullptr);
        return;
    }
    // A null serializer puts json-c's standard one back, so a kept "01.5" is then written from the
    // value 1.5. The call also releases the old user data, so text must not be read after it.
    if (text != nullptr && !is_json_number(text))
        json_object_set_serializer(value, nullptr, nullptr, nullptr);
}

} // namespace

bool is_json_number(std::string_view text) noexcept
{
    std::size_t p = 0;
    if (p < text.size() && text[p] == '-')
        ++p;
    // A leading zero stands alone: in "01.5" the scan stops at the 1, no later part matches it,
    // and the final length test refuses the text.
    if (p < text.size() && text[p] == '0')
        ++p;
    else if (!digits(text, p))
        return false;
    if (p < text.size() && text[p] == '.') {
        ++p;
        if (!digits(text, p))
            return false;
    }
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
        ++p;
        if (p < text.size() && (text[p] == '+' || text[p] == '-'))
            ++p;
        if (!digits(text, p))
            return false;
    }
    // Whatever is left over, such as a trailing space or a second number, makes the text invalid.
    return p == text.size();
}

bool has_no_json_number(double d) noexcept { return !std::isfinite(d); }

int write_null(json_object *, printbuf *pb, int, int) { return printbuf_memappend(pb, "null", 4); }

void standardize_numbers(json_object *value, Origin origin)
{
    // json-c represents JSON null as a null pointer, whose type is json_type_null, so null members
    // and elements end in the default case.
    switch (json_object_get_type(value)) {
    case json_type_double:
        standardize_double(value, origin);
        break;
    case json_type_object:
        // Changing a child's serializer leaves the entry list untouched, so walking it during the
        // recursion is sound.
        for (lh_entry *e = json_object_get_object(value)->head; e != nullptr; e = e->next)
            standardize_numbers(static_cast<json_object *>(lh_entry_v(e)), origin);
        break;
    case json_type_array:
        for (std::size_t i = 0, n = json_object_array_length(value); i < n; ++i)
            standardize_numbers(json_object_array_get_idx(value, i), origin);
        break;
    default:
        break;
    }
}

} // namespace zorv::detail

void Zorv_json_standardize(json_object *value)
try {
    // The tree is the caller's, so Origin::Any is needed to keep its own serializers and user data
    // from being taken for kept texts.
    if (value != nullptr)
        zorv::detail::standardize_numbers(value, zorv::detail::Origin::Any);
}
ZORV_BOUNDARY()
