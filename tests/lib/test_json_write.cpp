// SPDX-License-Identifier: MIT
// The senders' serializer writes json-c's bytes where they are standard
// JSON and right, and the corrected text where json-c's are not (numbers
// that JSON has no text for, exponents under the no-zero flag): for every
// kind of value, with and without the no-zero flag, around values that
// serialize themselves, and under a number format set for the process.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <json-c/printbuf.h>

#include "json_reference.hpp"
#include "json_text.hpp"
#include "json_write.hpp"

namespace {

using zorv::detail::JsonPtr;

using zorv_test::json_c_text;

// A tree with doubles of json-c's standard serializer (the parser's keep
// their text): each double in the parsed text is replaced.
JsonPtr with_plain_doubles(const char *text)
{
    JsonPtr v(json_tokener_parse(text));
    json_object *d = nullptr;
    if (json_object_object_get_ex(v.get(), "d", &d))
        for (std::size_t i = 0; i < json_object_array_length(d); ++i) {
            json_object *e = json_object_array_get_idx(d, i);
            if (json_object_is_type(e, json_type_double))
                json_object_array_put_idx(d, i, json_object_new_double(json_object_get_double(e)));
        }
    return v;
}

struct Case {
    const char *name;
    const char *text;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        {"Message", R"({"header":{"version":"0.4","targets":["a","b"],"timestamp":1767225600},)"
                    R"("body":{"timeout":120}})"},
        {"Escapes", R"({"s":"q\" b\\ s/ \b\f\n\r\t \u0001\u001f\u007f \u00e9 \u0000 end/"})"},
        {"LongRunsAroundEscapes",
         R"({"s":"0123456789abcdef0123456789abcdef\"0123456789abcdef/0123456789abcdef\n"})"},
        {"Keys", R"({"":1,"k/\"\\":2,"\u00ff":3})"},
        {"Doubles", R"({"d":[0.1,1.5,21.0,-0.0,0.0,1e300,5e-324,1e21,1e20,1e-7,100.0,2.50,)"
                    R"(-3.25e-5,123456789012345678.0,1234567.25,0.30000000000000004]})"},
        {"Integers", R"({"i":[0,-1,9223372036854775807,9223372036854775808,)"
                     R"(18446744073709551615,-9223372036854775808]})"},
        {"Literals", R"({"b":[true,false,null],"o":{},"a":[]})"},
        {"Nested", R"({"a":[[[{"b":[{"c":{}}]}]]]})"},
        {"TopLevelArray", R"([1,"two",3.5,null])"},
        {"Exponents", R"({"d":[1.5e-10,2.5e-200,1.5e300,1e10,1e-100,1.0e20,2.50e-30,1E+40]})"},
        {"LaxNumbers", R"({"d":[1.,01.5,1.e5,-.5,-0.,-01,1.50]})"},
        {"NanAndInfinity", R"({"d":[NaN,Infinity,-Infinity,1e400,-1e400]})"},
    };
    return c;
}

class JsonWrite : public testing::TestWithParam<Case> {};

TEST_P(JsonWrite, WritesTheCorrectedReferenceWithEitherFlag)
{
    for (int flags : {JSON_C_TO_STRING_PLAIN, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOZERO}) {
        for (bool plain : {false, true}) {
            SCOPED_TRACE(std::string(plain ? "standard doubles" : "parsed doubles") + ", flags " +
                         std::to_string(flags));
            JsonPtr v = plain ? with_plain_doubles(GetParam().text)
                              : JsonPtr(json_tokener_parse(GetParam().text));
            ASSERT_TRUE(v);
            std::string ours;
            ASSERT_TRUE(zorv::detail::write_json(v.get(), flags, ours));
            EXPECT_TRUE(zorv_fuzz::is_strict_json(ours)) << ours;
            EXPECT_EQ(ours, zorv_fuzz::reference_text(v.get(), flags));
        }
    }
}

// Every finite double reads back as itself from the senders' text, with
// or without the no-zero flag: the exponent is never cut.
TEST(JsonWriteDoubles, ReadBackEqualWithEitherFlag)
{
    const double values[] = {1.5e-10,
                             2.5e-200,
                             1.5e300,
                             1e10,
                             1e-10,
                             1e100,
                             1e-100,
                             1e20,
                             1e21,
                             1e22,
                             1e-7,
                             1e-5,
                             100.0,
                             0.1,
                             -3.25e-5,
                             5e-324,
                             2.2250738585072014e-308,
                             1.7976931348623157e308,
                             1.23e-310,
                             -2.5e-200,
                             123456789012345678.0,
                             7e-10,
                             4.0e-20,
                             9.5e+30};
    for (int flags : {JSON_C_TO_STRING_PLAIN, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOZERO}) {
        for (double d : values) {
            JsonPtr v(json_object_new_double(d));
            std::string ours;
            ASSERT_TRUE(zorv::detail::write_json(v.get(), flags, ours));
            SCOPED_TRACE(ours);
            EXPECT_TRUE(zorv_fuzz::is_strict_json(ours));
            double back = std::strtod(ours.c_str(), nullptr);
            EXPECT_LE(std::fabs(back - d), 1e-15 * std::fabs(d)) << "flags " << flags;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, JsonWrite, testing::ValuesIn(cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

int own_serializer(json_object *, printbuf *pb, int, int)
{
    return printbuf_memappend(pb, "\"mine\"", 6);
}

TEST(JsonWriteOwnSerializers, AreLeftToJsonCWithOrWithoutUserData)
{
    JsonPtr v(json_tokener_parse(R"({"a":1,"b":[2,3],"c":{"d":"e"},"f":4.5})"));
    json_object *a = nullptr;
    json_object *b = nullptr;
    json_object *c = nullptr;
    json_object_object_get_ex(v.get(), "a", &a);
    json_object_object_get_ex(v.get(), "b", &b);
    json_object_object_get_ex(v.get(), "c", &c);
    json_object_set_serializer(a, own_serializer, nullptr, nullptr);
    static int data = 0;
    json_object_set_serializer(json_object_array_get_idx(b, 1), own_serializer, &data, nullptr);
    json_object_set_userdata(c, &data, nullptr); // user data alone
    std::string ours;
    ASSERT_TRUE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_PLAIN, ours));
    EXPECT_EQ(ours, json_c_text(v.get(), JSON_C_TO_STRING_PLAIN));
    EXPECT_NE(ours.find("\"a\":\"mine\""), std::string::npos) << ours;
}

// Under a number format of the caller's, doubles are in that format, with
// the no-zero rule applied by the library (json-c's cuts exponents), and in
// the standard format where that format gives no JSON number.
TEST(JsonWriteNumberFormat, ASetFormatIsFollowedWithTheNoZeroRule)
{
    const char *text = R"({"d":[0.1,21.0,1e21,1.5e-10,2.5e300,NaN]})";
    for (const char *format : {"%.3f", "%.17G", "%.16g", "%.4e"}) {
        for (int flags :
             {JSON_C_TO_STRING_PLAIN, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOZERO}) {
            SCOPED_TRACE(std::string(format) + ", flags " + std::to_string(flags));
            JsonPtr v = with_plain_doubles(text);
            json_c_set_serialization_double_format(format, JSON_C_OPTION_GLOBAL);
            std::string ours;
            bool written = zorv::detail::write_json(v.get(), flags, ours);
            std::string reference = zorv_fuzz::reference_text(v.get(), flags);
            json_c_set_serialization_double_format(nullptr, JSON_C_OPTION_GLOBAL);
            EXPECT_TRUE(written);
            EXPECT_TRUE(zorv_fuzz::is_strict_json(ours)) << ours;
            EXPECT_EQ(ours, reference);
        }
    }
    // A format whose text is no JSON number: the standard one instead.
    JsonPtr v = with_plain_doubles(R"({"d":[0.1,1.5e-10]})");
    std::string standard;
    ASSERT_TRUE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_PLAIN, standard));
    json_c_set_serialization_double_format("%a", JSON_C_OPTION_GLOBAL);
    std::string ours;
    bool written = zorv::detail::write_json(v.get(), JSON_C_TO_STRING_PLAIN, ours);
    json_c_set_serialization_double_format(nullptr, JSON_C_OPTION_GLOBAL);
    EXPECT_TRUE(written);
    EXPECT_EQ(ours, standard);
    EXPECT_EQ(standard, R"({"d":[0.10000000000000001,1.5e-10]})");
}

// Where json-c must write a whole tree, its doubles are standardized first
// and its no-zero flag, which cuts exponents, is never given.
TEST(JsonWriteByJsonC, WritesStandardNumbersAndWholeExponents)
{
    JsonPtr v = with_plain_doubles(R"({"d":[1.5e-10,2.5e-200,NaN],"k":[1.,-.5]})");
    std::size_t len = 0;
    std::string text =
        zorv::detail::json_c_text(v.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOZERO, &len);
    EXPECT_EQ(text, R"({"d":[1.5e-10,2.5e-200,null],"k":[1.0,-0.5]})");
}

TEST(JsonWriteFlags, OthersThanTheSendersAreLeftToJsonC)
{
    JsonPtr v(json_tokener_parse(R"({"a":"b/c"})"));
    std::string ours;
    EXPECT_FALSE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_SPACED, ours));
    EXPECT_FALSE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_NOSLASHESCAPE, ours));
}

} // namespace
