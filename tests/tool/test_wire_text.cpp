// SPDX-License-Identifier: MIT
// What the tool prints of wire text: nothing that a terminal acts on, and
// nothing that hides or reorders what it shows, in text and in JSON.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_reference.hpp"
#include "wire_text.hpp"
#include "zorv.hpp"

namespace {

using zorvtool::json_text;
using zorvtool::printable;
using zorvtool::terminal_safe_json;

struct Case {
    const char *name;
    // Hex escapes take every hex digit that follows, so a literal is split where the next
    // character is one, as in "\x9b" "31m". The strings are built from C literals, so a NUL byte
    // would cut a case short.
    std::string wire;
    std::string text; // printable()
    std::string json; // json_text() of the wire as a JSON string
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of Case; a
// failure then shows the case's name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        {"Plain", "abc-123 é €", "abc-123 é €", "\"abc-123 é €\""},
        {"Backslash", "a\\b", "a\\\\b", "\"a\\\\b\""},
        {"EscAndBel", "\x1b]2;x\x07", "\\x1b]2;x\\x07", "\"\\u001b]2;x\\u0007\""},
        {"Del", "a\x7f", "a\\x7f", "\"a\\u007f\""},
        {"C1ControlSequenceIntroducer",
         "a\xc2\x9b"
         "31m",
         "a\\xc2\\x9b31m", "\"a\\u009b31m\""},
        {"C1Range", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f", "\"\\u0080\\u009f\""},
        {"RightToLeftOverride",
         "ab\xe2\x80\xae"
         "cd\xe2\x80\xac",
         "ab\\u202ecd\\u202c", "\"ab\\u202ecd\\u202c\""},
        {"Embeddings", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad", "\\u202a\\u202b\\u202d",
         "\"\\u202a\\u202b\\u202d\""},
        {"Isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u2066\\u2067\\u2068\\u2069", "\"\\u2066\\u2067\\u2068\\u2069\""},
        {"MarksAndZeroWidth", "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
         "\\u200b\\u200c\\u200d\\u200e\\u200f", "\"\\u200b\\u200c\\u200d\\u200e\\u200f\""},
        {"Separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029", "\"a\\u2028b\\u2029\""},
        {"ByteOrderMark", "\xef\xbb\xbfx", "\\ufeffx", "\"\\ufeffx\""},
        {"OtherFormatCharacters", "\xd8\x9c\xe2\x81\xa0\xef\xbf\xb9", "\\xd8\\x9c\\u2060\\ufff9",
         "\"\\u061c\\u2060\\ufff9\""},
        {"SoftHyphen",
         "a\xc2\xad"
         "b",
         "a\\xc2\\xadb", "\"a\\u00adb\""},
        {"TagBeyondTheBasicPlane", "\xf3\xa0\x80\x81", "\\U000e0001", "\"\\udb40\\udc01\""},
        {"NoFormatCharacterNearby", "\xe2\x80\x90\xe2\x81\xb0\xef\xbb\xbe", "‐⁰﻾",
         "\"‐⁰﻾\""},
        {"HangulFillers", "a\xe1\x85\x9f\xe3\x85\xa4\xef\xbe\xa0", "a\\u115f\\u3164\\uffa0",
         "\"a\\u115f\\u3164\\uffa0\""},
        {"CombiningGraphemeJoiner", "a\xcd\x8f", "a\\xcd\\x8f", "\"a\\u034f\""},
        {"VariationSelectors", "\xe2\x9d\xa4\xef\xb8\x8f\xf3\xa0\x84\x80",
         "\xe2\x9d\xa4\\ufe0f\\U000e0100", "\"\xe2\x9d\xa4\\ufe0f\\udb40\\udd00\""},
        {"UnassignedIgnorable", "\xf3\xa0\xbf\xbf", "\\U000e0fff", "\"\\udb43\\udfff\""},
        {"NoIgnorableNearby", "\xe1\x85\xa1\xe3\x85\xa5\xef\xb8\x90\xf3\xa1\x80\x80",
         "\xe1\x85\xa1\xe3\x85\xa5\xef\xb8\x90\xf3\xa1\x80\x80",
         "\"\xe1\x85\xa1\xe3\x85\xa5\xef\xb8\x90\xf3\xa1\x80\x80\""},
        {"InvalidUtf8",
         "a\xff"
         "b\xc3",
         "a\\xffb\\xc3", "\"a\\ufffdb\\ufffd\""},
        {"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"Emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    return c;
}

class WireText : public testing::TestWithParam<Case> {};

TEST_P(WireText, IsEscapedInTextAndInJson)
{
    const Case &c = GetParam();
    EXPECT_EQ(printable(c.wire), c.text);
    zorv::Json s = zorv::Json::string(c.wire);
    std::string json = json_text(s.get());
    EXPECT_EQ(json, c.json);
    // A separate check of the syntax, since a mistake in the expected column could match the
    // output and still not be JSON.
    EXPECT_TRUE(zorv_fuzz::is_strict_json(json)) << json;
}

// The case name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fields, WireText, testing::ValuesIn(cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Only bytes inside strings change: the rest of a JSON text stays, and a
// body's backslashes are written once.
TEST(WireTextJson, KeepsTheJsonItEscapes)
{
    auto body = zorv::Json::parse(R"({"vendorId":"\u001b]0;\u202e\\","n":[1,2.5,true,null]})");
    // Asserted, because the next line dereferences the result.
    ASSERT_TRUE(body);
    EXPECT_EQ(json_text(body->get()), R"({"vendorId":"\u001b]0;\u202e\\","n":[1,2.5,true,null]})");
    EXPECT_EQ(terminal_safe_json(R"({"a":"b"})"), R"({"a":"b"})");
}

} // namespace
