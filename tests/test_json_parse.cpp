// SPDX-License-Identifier: MIT
// The library's parse gives what a new json-c tokener gives: the same error
// and the same tree, whether its own parser or the tokener did the work.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "json_parse.hpp"
#include "json_tree.hpp"

namespace {

using zorv::detail::JsonPtr;

// Lets unique_ptr release a tokener; unique_ptr does not call it for a null pointer.
struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

// Tree and error travel together, because the tokener's error has to be read while the tokener
// still exists.
struct Parse {
    JsonPtr value;
    json_tokener_error error;
};

// The reference result. A new tokener per call has no state from earlier texts, and it gets the
// library's own nesting limit, so that texts that are too deep can fail alike on both sides.
Parse with_tokener(const std::string &text)
{
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(zorv::detail::kMaxNesting));
    // The length is given without a terminator, so a NUL inside counts as text, and a top-level
    // number such as 123 is still open at the end, since more digits could follow.
    JsonPtr value(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    return {std::move(value), json_tokener_get_error(tok.get())};
}

Parse with_library(const std::string &text)
{
    // Starts as success, so an error in the result is one that parse_json wrote.
    json_tokener_error error = json_tokener_success;
    JsonPtr value(zorv::detail::parse_json(text.data(), text.size(), &error));
    return {std::move(value), error};
}

// Wraps inner in depth pairs: nested(2, "[", "1", "]") gives [[1]], and with {"k": as the opening
// it gives {"k":{"k":1}}.
std::string nested(int depth, const char *open, const char *inner, const char *close)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += open;
    s += inner;
    for (int i = 0; i < depth; ++i)
        s += close;
    return s;
}

struct Case {
    const char *name;
    std::string text;
    bool plain; // within what the library's own parser takes
};

const std::vector<Case> &cases()
{
    // Names become test names, so they have to be unique and alphanumeric. Rows come in pairs
    // around the edges of the plain parser: 30 levels are plain and 31 are not; 18 digits always
    // fit an int64_t, whose maximum has 19. NulInside passes its length of 11, as the string would
    // otherwise end at the NUL after 7 characters.
    static const std::vector<Case> c = {
        {"Message",
         R"({"header":{"version":"0.4","targets":[],"source":"00000000-0000-4000-8000-000000000001",)"
         R"("devType":"a.b","msgType":"notify","action":"alive","cipher":"none","signature":"",)"
         R"("timestamp":1767225600},"body":{"timeout":120}})",
         true},
        {"EveryPlainType",
         R"( {"s":"x","i":-12,"z":0,"d":21.250,"n":-0.5,"t":true,"f":false,)"
         R"("u":null,"a":[1,[],{}],"o":{"k":[true,null]}} )",
         true},
        {"SpacesBetweenTokens", "{ \"a\" :\t[ 1 ,\r\n2 ] , \"b\" : { } }\n", true},
        {"RepeatedKeyKeepsItsFirstPlace", R"({"a":1,"b":2,"a":[3]})", true},
        {"EighteenDigits", R"({"i":-999999999999999999})", true},
        {"ThirtyArrays", nested(30, "[", "1", "]"), true},
        {"ThirtyObjects", nested(30, "{\"k\":", "1", "}"), true},
        {"Escapes", R"({"s":"a\"b\\c\/d\n\u00e9"})", false},
        {"Exponent", R"({"d":1e5,"e":-2.5E-3})", false},
        {"BigIntegers",
         R"({"i":9223372036854775808,"j":-9223372036854775809,"k":1234567890123456789})", false},
        {"LeadingZero", R"({"i":01})", false},
        {"TrailingComma", R"({"a":[1,],})", false},
        {"SingleQuotes", R"({'a':'b'})", false},
        {"NotAscii", "{\"s\":\"\xc3\xa9\"}", false},
        {"UpperCaseLiteral", R"({"t":TRUE})", false},
        {"NanAndInfinity", R"([NaN,Infinity,-Infinity])", false},
        {"Comment", "{/* c */\"a\":1}", false},
        {"TrailingText", R"({"a":1} trailing)", false},
        {"TwoValues", R"({"a":1}{"b":2})", false},
        {"Incomplete", R"({"a":[1,2)", false},
        {"TopLevelScalar", "123", false},
        {"TopLevelString", R"("text")", false},
        {"Empty", "", false},
        {"NulInside", std::string("{\"a\":\"x\0y\"}", 11), false},
        {"ThirtyOneArrays", nested(31, "[", "1", "]"), false},
        {"ThirtyTwoArrays", nested(32, "[", "", "]"), false},
        {"ThirtyThreeArrays", nested(33, "[", "", "]"), false},
        {"ThirtyTwoObjects", nested(32, "{\"k\":", "1", "}"), false},
    };
    return c;
}

// Makes googletest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class JsonParse : public testing::TestWithParam<Case> {};

TEST_P(JsonParse, GivesTheTokenersErrorAndTree)
{
    const Case &c = GetParam();
    Parse ours = with_library(c.text);
    Parse theirs = with_tokener(c.text);
    // The descriptions are compared so that a failure reads in words. One side is a std::string,
    // which makes this a comparison of text rather than of two pointers.
    EXPECT_EQ(json_tokener_error_desc(ours.error),
              std::string(json_tokener_error_desc(theirs.error)));
    EXPECT_TRUE(zorv_fuzz::same_tree(ours.value.get(), theirs.value.get()))
        << zorv_fuzz::describe(ours.value.get()) << "\n"
        << zorv_fuzz::describe(theirs.value.get());

    // Called directly because the result of parse_json does not tell which parser made it. An
    // empty result means that the text is left to the tokener, so a text wrongly taken or wrongly
    // declined shows here.
    auto plain = zorv::detail::parse_plain(c.text.data(), c.text.size());
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
        EXPECT_TRUE(zorv_fuzz::same_tree(plain->get(), theirs.value.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParse, testing::ValuesIn(cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// json_tokener_reset leaves a pending surrogate of a failed parse behind;
// the library's tokener must not carry it into the next text.
TEST(JsonParseSequence, AFailedParseLeavesNothingForTheNext)
{
    // The first text breaks off inside the escape after a high surrogate. The second follows the
    // same surrogate with an escape that is no surrogate, so its result would differ if the first
    // one's half were still pending.
    const std::string failed = R"(["\uD800\u"])";
    const std::string next = R"(["\uD800\n"])";
    Parse first = with_library(failed);
    // The sequence tests something only if the first parse really fails.
    EXPECT_NE(first.error, json_tokener_success);
    Parse ours = with_library(next);
    // The reference has never seen the failed text, so it shows what the second text gives by
    // itself.
    Parse theirs = with_tokener(next);
    EXPECT_EQ(ours.error, theirs.error);
    EXPECT_TRUE(zorv_fuzz::same_tree(ours.value.get(), theirs.value.get()))
        << zorv_fuzz::describe(ours.value.get()) << "\n"
        << zorv_fuzz::describe(theirs.value.get());
}

} // namespace
