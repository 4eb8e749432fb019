// SPDX-License-Identifier: MIT
// The library's parse gives what a new json-c tokener gives: the same error
// and the same tree, whether its own parser or the tokener did the work,
// but with numbers that json-c writes back as standard JSON.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "json_parse.hpp"
#include "json_reference.hpp"
#include "json_tree.hpp"

namespace {

using zorv::detail::JsonPtr;

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

struct Parse {
    JsonPtr value;
    json_tokener_error error;
};

// The tokener's tree with its numbers standardized, as the library's are.
Parse with_tokener(const std::string &text)
{
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(zorv::detail::kMaxNesting));
    JsonPtr value(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    Zorv_json_standardize(value.get());
    return {std::move(value), json_tokener_get_error(tok.get())};
}

Parse with_library(const std::string &text)
{
    json_tokener_error error = json_tokener_success;
    JsonPtr value(zorv::detail::parse_json(text.data(), text.size(), &error));
    return {std::move(value), error};
}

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
        {"NanAndInfinityInAnyCase", R"([nan,INFINITY,-infinity])", false},
        {"LaxNumbers", R"({"a":1.,"b":01.5,"c":1.e5,"d":-.5,"e":-0.,"f":-01,"g":1e})", false},
        {"HugeExponent", R"({"d":[1e400,-1E400,1e-400]})", false},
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

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class JsonParse : public testing::TestWithParam<Case> {};

TEST_P(JsonParse, GivesTheTokenersErrorAndTree)
{
    const Case &c = GetParam();
    Parse ours = with_library(c.text);
    Parse theirs = with_tokener(c.text);
    if (ours.value) {
        std::string text = json_object_to_json_string_ext(ours.value.get(), JSON_C_TO_STRING_PLAIN);
        EXPECT_TRUE(zorv_fuzz::is_strict_json(text)) << "json-c writes standard JSON: " << text;
    }
    EXPECT_EQ(json_tokener_error_desc(ours.error),
              std::string(json_tokener_error_desc(theirs.error)));
    EXPECT_TRUE(zorv_fuzz::same_tree(ours.value.get(), theirs.value.get()))
        << zorv_fuzz::describe(ours.value.get()) << "\n"
        << zorv_fuzz::describe(theirs.value.get());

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
    const std::string failed = R"(["\uD800\u"])";
    const std::string next = R"(["\uD800\n"])";
    Parse first = with_library(failed);
    EXPECT_NE(first.error, json_tokener_success);
    Parse ours = with_library(next);
    Parse theirs = with_tokener(next);
    EXPECT_EQ(ours.error, theirs.error);
    EXPECT_TRUE(zorv_fuzz::same_tree(ours.value.get(), theirs.value.get()))
        << zorv_fuzz::describe(ours.value.get()) << "\n"
        << zorv_fuzz::describe(theirs.value.get());
}

struct NumberCase {
    const char *text;
    const char *written; // json-c's text of the parsed value
};

// Lax number texts that json-c reads are still read, and written back as
// standard JSON; NaN and the infinities as null; standard texts as sent.
TEST(JsonParseNumbers, LaxTextsWriteBackAsStandardJson)
{
    const NumberCase cases[] = {
        {"[1.]", "[1.0]"},
        {"[01.5]", "[1.5]"},
        {"[1.e5]", "[100000.0]"},
        {"[-.5]", "[-0.5]"},
        {"[-0.]", "[-0.0]"},
        {"[-01]", "[-1]"},
        {"[NaN,Infinity,-Infinity,nan,-infinity]", "[null,null,null,null,null]"},
        {"[1.5e-10,2.50,1E400,-0.0,0]", "[1.5e-10,2.50,1E400,-0.0,0]"},
        {R"({"t":1.})", R"({"t":1.0})"},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Through the tokener, and through the direct parser where it reads
        // the text itself (the second half of a message-like text).
        for (const std::string &text :
             {std::string(c.text), std::string("{\"a\":") + c.text + "}"}) {
            Parse ours = with_library(text);
            ASSERT_EQ(ours.error, json_tokener_success);
            std::string written =
                json_object_to_json_string_ext(ours.value.get(), JSON_C_TO_STRING_PLAIN);
            std::string want =
                text == c.text ? c.written : std::string("{\"a\":") + c.written + "}";
            EXPECT_EQ(written, want);
            EXPECT_TRUE(zorv_fuzz::is_strict_json(written));
        }
    }
    // The value is the parsed one: only its text changes.
    Parse one = with_library("[1.e5,NaN]");
    ASSERT_TRUE(one.value);
    EXPECT_EQ(json_object_get_double(json_object_array_get_idx(one.value.get(), 0)), 1e5);
    EXPECT_TRUE(std::isnan(json_object_get_double(json_object_array_get_idx(one.value.get(), 1))));
}

} // namespace
