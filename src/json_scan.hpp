// SPDX-License-Identifier: MIT
// json_scan.hpp - the scan of the view path: standard JSON (RFC 8259)
// checked in place, without a tree, with the places of a message's header
// fields, targets and body; and the reading of values inside a text that
// such a scan (or the library's own writer) has checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_parse.hpp"

namespace zorv::detail {

// What the scan of a whole message finds: the header as the tree would
// hold it (the last "header" of the root, the last value of each key in
// it), the text of the header's "targets" array and its element count, and
// the text of the root's last "body" value.
struct MessageScan {
    HeaderScan header;        // a string field's text lies between its quotes
    std::string_view targets; // "[...]" when header.targets is an array
    std::size_t targets_count = 0;
    bool has_body = false;
    std::string_view body;
    bool not_utf8 = false; // a string holds a byte that is not UTF-8
};

// The scan of the len bytes at text when the readers' verdict on them can
// be decided from the scan alone: one object or array of standard JSON
// (but for bytes that are not UTF-8 inside strings, which json-c keeps),
// white space around it only, containers nested at most 30 deep, and no
// escape in the root's keys, in the header's keys and strings or in the
// targets' strings (where the tree would hold decoded text). json-c takes
// every such text, and its tree holds exactly the header that the scan
// gives. nullopt for anything else, which only the tree can decide.
std::optional<MessageScan> scan_message(const char *text, std::size_t len);

// A body text given to a send, checked: Valid when it is one standard JSON
// value in UTF-8 with white space around it only, nested at most
// kCertainBodyDepth containers deep; Deep when it is standard JSON but
// nested deeper (whether a reader takes it depends on the whole message);
// Invalid otherwise.
enum class BodyText { Valid, Deep, Invalid };
inline constexpr int kCertainBodyDepth = 28;
BodyText check_body_text(const char *text, std::size_t len);

// text with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD; unchanged (and not copied) when there is none.
bool replace_bad_utf8(std::string &text);

// Whether text holds a byte that does not begin a well-formed UTF-8 sequence.
bool has_bad_utf8(std::string_view text) noexcept;

// Readers of values inside a checked JSON text (from a scan, or written by
// the library): they trust the grammar and never read past the text.

// The text of the value of the last member named key (compared after
// decoding) of the object whose text is object; nullopt when object is not
// an object or has no such member.
std::optional<std::string_view> json_member(std::string_view object, std::string_view key);

// json_member for several keys in one walk: values[i] for keys[i].
void json_members(std::string_view object, const std::string_view *keys,
                  std::optional<std::string_view> *values, std::size_t count);

// Calls fn(element_text) for each element of the array whose text is array,
// in order, until fn returns true; whether it did. False for a non-array.
template <typename Fn>
bool json_any_element(std::string_view array, Fn fn);

// Whether the text of a value is a JSON string whose decoded bytes equal
// text; the decoding of json-c (an unpaired surrogate becomes U+FFFD).
bool json_text_equals(std::string_view value, std::string_view text);

// The decoded bytes of a JSON string value (NUL bytes included).
std::string json_text_decode(std::string_view value);

// The kind of the value whose text is value.
HeaderScan::Kind json_kind(std::string_view value) noexcept;

// A value as a whole number of seconds, as json_seconds reads the tree's.
int64_t json_text_seconds(std::string_view value);

// An integer value (no fraction, no exponent) as json-c reads it,
// saturated at the limits of int64_t; nullopt for any other kind.
std::optional<int64_t> json_text_integer(std::string_view value);

// The text of the member key of a view's body, when the view is accepted
// and its body an object that has one.
std::optional<std::string_view> view_body_member(const Zorv_view_t *view, std::string_view key);

// The text just after the value that starts at p (within end).
const char *json_skip_value(const char *p, const char *end) noexcept;
const char *json_skip_spaces(const char *p, const char *end) noexcept;

template <typename Fn>
bool json_any_element(std::string_view array, Fn fn)
{
    const char *p = array.data();
    const char *end = p + array.size();
    if (p == end || *p != '[')
        return false;
    p = json_skip_spaces(p + 1, end);
    while (p != end && *p != ']') {
        const char *next = json_skip_value(p, end);
        if (fn(std::string_view(p, static_cast<std::size_t>(next - p))))
            return true;
        p = json_skip_spaces(next, end);
        if (p != end && *p == ',')
            p = json_skip_spaces(p + 1, end);
    }
    return false;
}

} // namespace zorv::detail
