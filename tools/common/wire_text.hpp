// SPDX-License-Identifier: MIT
// wire_text.hpp - what came from the network, made fit for a terminal:
// escaped text fields and the sender's address.
#pragma once

#include <string>
#include <string_view>

#include <sys/socket.h>

#include <json-c/json_object.h>

namespace zorvtool {

// Whether a code point is one that a terminal acts on or that hides or
// reorders text: C0 and C1 controls, DEL, the line and paragraph
// separators (U+2028, U+2029), the format characters (general category
// Cf: the direction marks, embeddings, overrides and isolates U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069, the zero-width characters
// U+200B..U+200D, U+2060.., the byte order mark U+FEFF, the tags...) and
// the other default-ignorable code points, which show as nothing (the
// Hangul fillers U+115F, U+1160, U+3164, U+FFA0, the combining grapheme
// joiner U+034F, the variation selectors U+FE00..U+FE0F...): the table of
// unicode/hidden_code_points.hpp, generated from the Unicode data.
bool is_hidden_control(char32_t c) noexcept;

// text with everything that a terminal would act on or that would hide or
// reorder what it shows escaped: bytes that are not UTF-8 and the controls
// of one or two bytes (C0, DEL, C1) as \xNN per byte, the other hidden
// controls (is_hidden_control) as \uXXXX or \UXXXXXXXX; a backslash becomes
// "\\" so that nothing is ambiguous. Printable UTF-8 stays as it is.
std::string printable(std::string_view text);

// A JSON text fit for a terminal and still the same JSON: every hidden
// control outside ASCII (DEL, C1, separators, format characters) written
// as a \u escape (a surrogate pair beyond U+FFFF), and every byte that is
// not UTF-8 as \ufffd, the replacement character. json-c has already
// escaped the C0 controls.
std::string terminal_safe_json(std::string_view json);

// A JSON text that json-c wrote, made RFC 8259 JSON: json-c copies the
// bytes of a string as they are, so every byte that is not UTF-8 (a
// source, a description from the wire) is written as \ufffd, the
// replacement character. Text that is UTF-8 already is returned as it is.
std::string utf8_json(std::string json);

// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// json-c's text of value in the tool's JSON form, through
// terminal_safe_json: what the tool prints of any JSON value.
std::string json_text(const json_object *value);

// "192.0.2.7:7477" or "[fe80::1%eth0]:7477"; "-" when len is 0.
std::string sender_text(const sockaddr_storage &addr, socklen_t len);

} // namespace zorvtool
