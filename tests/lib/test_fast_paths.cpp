// SPDX-License-Identifier: MIT
// The fast paths are on with the json-c that this build runs with: the
// serializer trusts json-c's private object layout only after checking it
// at run time and otherwise quietly hands every message to json-c, and the
// parser leaves every text outside its plain subset to the tokener. Both
// fall back to slower, correct code, so a json-c whose layout or output
// changed would only show as a slower bus; here it fails instead.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "json_parse.hpp"
#include "json_text.hpp"
#include "json_write.hpp"
#include "message_skeleton.hpp"

namespace {

using zorv::detail::JsonPtr;

using zorv_test::json_c_text;

// A body such as devices send: a string, whole and fractional numbers,
// booleans, null, arrays and a nested object.
JsonPtr body()
{
    JsonPtr b(json_object_new_object());
    json_object_object_add(b.get(), "name", json_object_new_string("hall east"));
    json_object_object_add(b.get(), "count", json_object_new_int64(-1234567890123));
    json_object_object_add(b.get(), "celsius", json_object_new_double(21.5));
    json_object_object_add(b.get(), "on", json_object_new_boolean(1));
    json_object_object_add(b.get(), "none", nullptr);
    json_object *list = json_object_new_array();
    for (int i = 0; i < 3; ++i)
        json_object_array_add(list, json_object_new_int(i));
    json_object_object_add(b.get(), "list", list);
    json_object *inner = json_object_new_object();
    json_object_object_add(inner, "unit", json_object_new_string("C"));
    json_object_object_add(b.get(), "inner", inner);
    return b;
}

// The text that the sender of form gives for a message with body().
std::string sent_text(zorv::detail::WireForm form)
{
    Zorv_devinfo_t device{};
    std::snprintf(device.addr, sizeof device.addr, "%s", "00000000-0000-4000-8000-0000000000aa");
    device.devType = "sensor.temp";
    const char *targets[] = {"00000000-0000-4000-8000-0000000000bb", nullptr};
    zorv::detail::MessageSkeleton skeleton(form, Zorv_CIPHER_NONE);
    std::size_t len = 0;
    char *text = skeleton.compose({&device, "notify", "reading", 1700000000},
                                  zorv::detail::Targets(targets), body(), &len);
    std::string out(text, len);
    skeleton.release();
    return out;
}

std::string which_json_c() { return std::string("json-c ") + json_c_version(); }

TEST(FastPaths, RunWithTheJsonCOfTheirHeaders)
{
    EXPECT_STREQ(json_c_version(), JSON_C_VERSION)
        << "the library was built against another json-c than the one it runs with";
}

TEST(FastPaths, TheSerializerWritesMessagesItself)
{
    for (zorv::detail::WireForm form : {zorv::detail::kFormOfBusv, zorv::detail::kFormOfBusl}) {
        SCOPED_TRACE(form.serializer_flags);
        JsonPtr msg(json_tokener_parse(sent_text(form).c_str()));
        ASSERT_TRUE(msg);
        // The parsed doubles keep their text, which json-c writes as it is;
        // the sender's own are fresh, as here.
        json_object *b = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(msg.get(), "body", &b));
        json_object_object_add(b, "celsius", json_object_new_double(21.5));
        // And a string that needs escapes, which the parser leaves to the
        // tokener.
        json_object_object_add(b, "label", json_object_new_string("\"east\"/2\n\x01"));
        std::string ours;
        ASSERT_TRUE(zorv::detail::write_json(msg.get(), form.serializer_flags, ours))
            << which_json_c()
            << ": the serializer does not know this json-c's objects, so every send is "
               "serialized by json-c";
        EXPECT_EQ(ours, json_c_text(msg.get(), form.serializer_flags));
    }
}

TEST(FastPaths, TheParserReadsMessagesItself)
{
    for (zorv::detail::WireForm form : {zorv::detail::kFormOfBusv, zorv::detail::kFormOfBusl}) {
        std::string text = sent_text(form);
        SCOPED_TRACE(text);
        auto plain = zorv::detail::parse_plain(text.data(), text.size());
        ASSERT_TRUE(plain.has_value())
            << which_json_c() << ": a message as the senders write it went to the tokener";
        JsonPtr theirs(json_tokener_parse(text.c_str()));
        ASSERT_TRUE(theirs);
        EXPECT_EQ(json_c_text(plain->get(), JSON_C_TO_STRING_PLAIN),
                  json_c_text(theirs.get(), JSON_C_TO_STRING_PLAIN));
        EXPECT_EQ(json_c_text(plain->get(), form.serializer_flags), text)
            << "read back, the message is the one that was sent";
    }
}

} // namespace
