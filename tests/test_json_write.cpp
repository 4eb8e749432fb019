// SPDX-License-Identifier: MIT
// The senders' serializer writes json-c's bytes: for every kind of value,
// with and without the no-zero flag, around values that serialize
// themselves, and under a number format set for the process.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <json-c/printbuf.h>

#include "json_write.hpp"

namespace {

using zorv::detail::JsonPtr;

// The reference bytes. The text belongs to the json_object and lasts until it is serialized again
// or freed, so it is copied at once.
std::string json_c_text(json_object *v, int flags)
{
    std::size_t len = 0;
    const char *text = json_object_to_json_string_length(v, flags, &len);
    return std::string(text, len);
}

// A tree with doubles of json-c's standard serializer (the parser's keep
// their text): each double in the parsed text is replaced.
JsonPtr with_plain_doubles(const char *text)
{
    JsonPtr v(json_tokener_parse(text));
    json_object *d = nullptr;
    // Looks only at a member "d" of the top-level object. Texts without one, and the top-level
    // array, for which the lookup returns false, come back as parsed.
    if (json_object_object_get_ex(v.get(), "d", &d))
        for (std::size_t i = 0; i < json_object_array_length(d); ++i) {
            json_object *e = json_object_array_get_idx(d, i);
            // The array takes over the new double and releases the old element; the number is read
            // from e before that happens.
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
    // The rows sit on the edges of each format. 9223372036854775808 is one past INT64_MAX and
    // 18446744073709551615 is the largest uint64_t; 0.30000000000000004 needs 17 significant
    // digits, and 5e-324 is the smallest positive double. The long runs put 16 and 32 ordinary
    // characters before an escape, for a writer that copies in blocks.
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
    };
    return c;
}

class JsonWrite : public testing::TestWithParam<Case> {};

TEST_P(JsonWrite, WritesJsonCsBytesWithEitherFlag)
{
    // Four rounds per text: two flag sets times two kinds of doubles. NOZERO trims trailing zeros
    // from doubles that are formatted as numbers, while a parsed double is written with its source
    // text.
    for (int flags : {JSON_C_TO_STRING_PLAIN, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOZERO}) {
        for (bool plain : {false, true}) {
            SCOPED_TRACE(std::string(plain ? "standard doubles" : "parsed doubles") + ", flags " +
                         std::to_string(flags));
            // A new tree per round, so that nothing json-c stored in it while serializing carries
            // over.
            JsonPtr v = plain ? with_plain_doubles(GetParam().text)
                              : JsonPtr(json_tokener_parse(GetParam().text));
            ASSERT_TRUE(v);
            std::string ours;
            ASSERT_TRUE(zorv::detail::write_json(v.get(), flags, ours));
            EXPECT_EQ(ours, json_c_text(v.get(), flags));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, JsonWrite, testing::ValuesIn(cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Appends six bytes, the quotes included, and passes on the result of the append, which is
// negative on failure.
int own_serializer(json_object *, printbuf *pb, int, int)
{
    return printbuf_memappend(pb, "\"mine\"", 6);
}

TEST(JsonWriteOwnSerializers, AreLeftToJsonCWithOrWithoutUserData)
{
    JsonPtr v(json_tokener_parse(R"({"a":1,"b":[2,3],"c":{"d":"e"},"f":4.5})"));
    // Borrowed pointers into v, which stays the owner; they must not be released.
    json_object *a = nullptr;
    json_object *b = nullptr;
    json_object *c = nullptr;
    json_object_object_get_ex(v.get(), "a", &a);
    json_object_object_get_ex(v.get(), "b", &b);
    json_object_object_get_ex(v.get(), "c", &c);
    json_object_set_serializer(a, own_serializer, nullptr, nullptr);
    // Only its address matters. It is static and registered without a delete function, so json-c
    // never tries to free it.
    static int data = 0;
    json_object_set_serializer(json_object_array_get_idx(b, 1), own_serializer, &data, nullptr);
    // With no serializer of its own, c should still come out as an ordinary object; user data by
    // itself must not change the bytes.
    json_object_set_userdata(c, &data, nullptr); // user data alone
    std::string ours;
    ASSERT_TRUE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_PLAIN, ours));
    EXPECT_EQ(ours, json_c_text(v.get(), JSON_C_TO_STRING_PLAIN));
    // Guards the comparison above: it shows that the custom serializer really ran, rather than
    // being skipped on both sides.
    EXPECT_NE(ours.find("\"a\":\"mine\""), std::string::npos) << ours;
}

TEST(JsonWriteNumberFormat, ASetFormatLeavesDoublesToJsonC)
{
    JsonPtr v = with_plain_doubles(R"({"d":[0.1,21.0,1e21]})");
    JsonPtr no_doubles(json_tokener_parse(R"({"i":[1,2],"s":"x"})"));
    for (const char *format : {"%.3f", "%.17G", "%.16g"}) {
        SCOPED_TRACE(format);
        // The format is global to the process and would leak into other tests. Results are
        // therefore gathered first, the format is reset, and the checks follow.
        json_c_set_serialization_double_format(format, JSON_C_OPTION_GLOBAL);
        std::string ours;
        // Refusing is the expected answer here: false tells the caller to use json-c, which knows
        // the format.
        bool written = zorv::detail::write_json(v.get(), JSON_C_TO_STRING_PLAIN, ours);
        std::string theirs = json_c_text(v.get(), JSON_C_TO_STRING_PLAIN);
        std::string plain;
        bool plain_written =
            zorv::detail::write_json(no_doubles.get(), JSON_C_TO_STRING_PLAIN, plain);
        std::string plain_theirs = json_c_text(no_doubles.get(), JSON_C_TO_STRING_PLAIN);
        json_c_set_serialization_double_format(nullptr, JSON_C_OPTION_GLOBAL);
        EXPECT_FALSE(written) << ours << " against " << theirs;
        EXPECT_TRUE(plain_written) << "a tree without doubles is not concerned";
        EXPECT_EQ(plain, plain_theirs);
    }
    std::string ours;
    // The same tree that was refused is now written, so the refusal depends on the current format
    // and is not remembered.
    EXPECT_TRUE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_PLAIN, ours)) << "format reset";
    EXPECT_EQ(ours, json_c_text(v.get(), JSON_C_TO_STRING_PLAIN));
}

TEST(JsonWriteFlags, OthersThanTheSendersAreLeftToJsonC)
{
    // The slash is there for the second flag: json-c escapes it by default and leaves it bare
    // under NOSLASHESCAPE, so ignoring the flag would give different bytes.
    JsonPtr v(json_tokener_parse(R"({"a":"b/c"})"));
    std::string ours;
    EXPECT_FALSE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_SPACED, ours));
    EXPECT_FALSE(zorv::detail::write_json(v.get(), JSON_C_TO_STRING_NOSLASHESCAPE, ours));
}

} // namespace
