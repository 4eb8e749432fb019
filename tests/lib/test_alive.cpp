// SPDX-License-Identifier: MIT
// The alive readers: when the sender of an alive notification counts as
// gone, and whether an is-alive query's type list concerns a device.
#include <cstdint>
#include <string>

#include <json-c/json.h>
#include <unistd.h>

#include "time_arith.hpp"
#include "internal.hpp"
#include "message_support.hpp"
#include "time_limits.hpp"

using namespace zorv_test;
using zorv::detail::JsonPtr;

namespace {

// A message as Zorv_read_bus returns it, with body as JSON text, or no
// "body" key at all when body is null.
JsonPtr message(const char *body)
{
    // The stamp of 1 lies far in the past on purpose of the sums: a reader that counted from it
    // would give 121 for a timeout of 120, not now plus 120. The header's devType stays the same
    // for every row, so a type match can come only from the body's list.
    std::string text = "{\"header\":{\"version\":\"0.4\",\"source\":"
                       "\"00000000-0000-4000-8000-0000000000aa\",\"targets\":[],"
                       "\"devType\":\"test.probe\",\"msgType\":\"notify\",\"action\":\"alive\","
                       "\"cipher\":\"none\",\"signature\":\"\",\"timestamp\":1}";
    // A null pointer leaves the key out, while the text "null" writes the key with a JSON null.
    // The tables have a row for each, and both must read as a message without a usable body.
    if (body != nullptr)
        text = text + ",\"body\":" + body;
    text += "}";
    JsonPtr msg(json_tokener_parse(text.c_str()));
    // This records a failure but still returns the null pointer, so a caller has to check the
    // result before using it.
    EXPECT_TRUE(msg) << text;
    return msg;
}

std::string text_of(const json_object *value)
{
    // json-c keeps the returned text inside the object and reuses that buffer at the next
    // serialisation. Returning std::string copies it, so a text taken earlier stays valid. The
    // cast is needed because json-c takes a non-const pointer here.
    return json_object_to_json_string_ext(const_cast<json_object *>(value), JSON_C_TO_STRING_PLAIN);
}

// Gives read the message of body (see message()) and checks that read leaves
// it as it was.
template <class Read>
void read_untouched(const char *body, Read read)
{
    JsonPtr msg = message(body);
    // A failed ASSERT returns from this helper only, which is enough to keep read from being given
    // a null message.
    ASSERT_TRUE(msg);
    // The text must be taken before read runs. Comparing serialised text catches a change at any
    // depth, such as a key removed or a string converted to a number in place.
    std::string before = text_of(msg.get());
    read(msg.get());
    EXPECT_EQ(text_of(msg.get()), before) << "the message is left as it was";
}

// ---- Zorv_read_aliveTimeout --------------------------------------------

enum class Expect { Zero, NowPlus, Exactly };

// One row of the timeout table: a body and the result that Zorv_read_aliveTimeout must give for
// it.
struct TimeoutCase {
    const char *name;
    const char *body; // null: no body
    // Zero is a literal result of 0, for a body without a timeout key of its own. A timeout that
    // is present but counts as zero gives the current time instead, so the two cases must not be
    // merged.
    Expect expect;
    // Unused for Zero. It is 64 bits wide so that a row such as 4102444800 keeps its value even
    // where time_t has 32 bits; as_time fits it to time_t only when the result is compared.
    int64_t value; // seconds after now, or the exact result
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TimeoutCase. Without it a failure would show the row as raw bytes.
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

// The two ends of the range are not symmetric. Now plus the largest value overflows and is held at
// kMax, whatever the clock says, hence Exactly. Now plus the smallest value still fits in 64 bits,
// because now is positive, hence NowPlus with kMin.
const TimeoutCase kTimeouts[] = {
    {"Timeout120", "{\"timeout\":120}", Expect::NowPlus, 120},
    {"TimeoutAmongOtherKeys", "{\"a\":1,\"timeout\":30,\"b\":2}", Expect::NowPlus, 30},
    {"TimeoutZero", "{\"timeout\":0}", Expect::NowPlus, 0},
    {"NegativeTimeout", "{\"timeout\":-30}", Expect::NowPlus, -30},
    {"NullTimeoutCountsAsZero", "{\"timeout\":null}", Expect::NowPlus, 0},
    {"NumericStringTimeout", "{\"timeout\":\"90\"}", Expect::NowPlus, 90},
    {"TextTimeoutCountsAsZero", "{\"timeout\":\"soon\"}", Expect::NowPlus, 0},
    {"FractionalTimeoutIsTruncated", "{\"timeout\":12.9}", Expect::NowPlus, 12},
    {"BooleanTimeout", "{\"timeout\":true}", Expect::NowPlus, 1},
    {"ObjectTimeoutCountsAsZero", "{\"timeout\":{\"s\":5}}", Expect::NowPlus, 0},
    {"LargestTimeoutSaturates", "{\"timeout\":9223372036854775807}", Expect::Exactly, kMax},
    {"TimeoutBeyond64BitsSaturates", "{\"timeout\":99999999999999999999}", Expect::Exactly, kMax},
    {"HugeFloatTimeoutSaturates", "{\"timeout\":1e300}", Expect::Exactly, kMax},
    {"SmallestTimeout", "{\"timeout\":-9223372036854775808}", Expect::NowPlus, kMin},
    // Where time_t has 32 bits, a moment past its end is its end, one
    // before its start its start: saturated as at the 64-bit limits, never
    // wrapped.
    {"TimeoutPastTheEndOf32Bits", "{\"timeout\":2147483648}", Expect::NowPlus, kMax32 + 1},
    {"TimeoutTo2100", "{\"timeout\":4102444800}", Expect::NowPlus, 4102444800},
    {"FloatTimeoutPastTheEndOf32Bits", "{\"timeout\":4.2e9}", Expect::NowPlus, 4200000000},
    {"NegativeTimeoutBefore1901", "{\"timeout\":-4102444800}", Expect::NowPlus, -4102444800},
    {"HugeNegativeFloatTimeout", "{\"timeout\":-1e300}", Expect::NowPlus, kMin},
    // json-c reads these non-finite numbers; converting them is left to no
    // undefined behaviour: NaN is no timeout, infinities saturate.
    {"NaNTimeoutCountsAsZero", "{\"timeout\":NaN}", Expect::NowPlus, 0},
    {"InfiniteTimeoutSaturates", "{\"timeout\":Infinity}", Expect::Exactly, kMax},
    {"OverflowToInfinitySaturates", "{\"timeout\":1e400}", Expect::Exactly, kMax},
    {"NegativeInfiniteTimeout", "{\"timeout\":-Infinity}", Expect::NowPlus, kMin},
    {"NaNTextTimeoutCountsAsZero", "{\"timeout\":\"nan\"}", Expect::NowPlus, 0},
    {"NoTimeoutKey", "{\"other\":120}", Expect::Zero, 0},
    {"TimeoutOnlyNested", "{\"alive\":{\"timeout\":120}}", Expect::Zero, 0},
    {"EmptyBody", "{}", Expect::Zero, 0},
    {"NoBody", nullptr, Expect::Zero, 0},
    {"BodyIsAnArray", "[{\"timeout\":120}]", Expect::Zero, 0},
    {"BodyIsAString", "\"timeout\"", Expect::Zero, 0},
    {"BodyIsANumber", "120", Expect::Zero, 0},
    {"BodyIsNull", "null", Expect::Zero, 0},
};

class AliveTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(AliveTimeout, ReadsTheMomentTheSenderCountsAsGone)
{
    const TimeoutCase &c = GetParam();
    read_untouched(c.body, [&c](json_object *msg) {
        for (;;) {
            // The reader consults the clock itself, so the expected value is known only if its
            // second is known. Equal readings before and after the call pin it down. Without that,
            // a call starting at 1000 and reading the clock at 1001 would return 1121 for a
            // timeout of 120, where 1120 is expected.
            int64_t now = zorv::detail::now_seconds();
            time_t got = Zorv_read_aliveTimeout(msg);
            if (zorv::detail::now_seconds() != now)
                continue; // the second changed under the call: read again
            switch (c.expect) {
            case Expect::Zero:
                EXPECT_EQ(got, 0);
                break;
            case Expect::NowPlus:
                // The sum is formed in 64 bits first and narrowed afterwards. With a timeout of
                // 2147483648 the sum is exact, and as_time then brings it to the end of a 32-bit
                // time_t; adding in time_t itself could overflow.
                EXPECT_EQ(got, as_time(zorv::detail::saturating_add(now, c.value)));
                break;
            case Expect::Exactly:
                EXPECT_EQ(got, as_time(c.value));
                break;
            }
            // The breaks inside the switch leave only the switch; this one ends the retry loop
            // once a reading has been checked.
            break;
        }
    });
}

// Each row becomes a test of its own. googletest requires the generated names to be unique within
// the suite and to hold only letters, digits and underscores, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Table, AliveTimeout, testing::ValuesIn(kTimeouts), case_name);

// ---- Zorv_isAliveDevType_match -------------------------------------------

struct TypeCase {
    const char *name;
    // Passed to the matcher as an argument, not put in the message.
    const char *devType; // the device's own type
    const char *body;    // null: no body
    // True also when there is no list to go by: a missing key, or a devTypes value that is not an
    // array, restricts nothing. An empty array is a list that names nobody, so it gives false.
    bool concerns;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

// An entry matches in three ways: it equals the whole type, it is the part before the first dot
// followed by ".any", or it is "any.any". For "a.b.c" that admits "a.any" but not "a.b.any".
// Comparison is by exact bytes and full length, so letter case counts and an embedded NUL does not
// end an entry early.
const TypeCase kTypes[] = {
    // A device of type "sensor.temp".
    {"OwnType", "sensor.temp", "{\"devTypes\":[\"sensor.temp\"]}", true},
    {"FamilyWildcard", "sensor.temp", "{\"devTypes\":[\"sensor.any\"]}", true},
    {"AnyAny", "sensor.temp", "{\"devTypes\":[\"any.any\"]}", true},
    {"AnotherSuffix", "sensor.temp", "{\"devTypes\":[\"sensor.humidity\"]}", false},
    {"AnotherFamilyWildcard", "sensor.temp", "{\"devTypes\":[\"light.any\"]}", false},
    {"AnotherFamilySameSuffix", "sensor.temp", "{\"devTypes\":[\"light.temp\"]}", false},
    {"OwnTypeInOtherCase", "sensor.temp", "{\"devTypes\":[\"Sensor.Temp\"]}", false},
    {"FamilyWildcardInOtherCase", "sensor.temp", "{\"devTypes\":[\"sensor.ANY\"]}", false},
    {"AnyAnyInOtherCase", "sensor.temp", "{\"devTypes\":[\"ANY.ANY\"]}", false},
    {"MatchLaterInTheList", "sensor.temp", "{\"devTypes\":[\"light.any\",\"x.y\",\"sensor.any\"]}",
     true},
    {"NoneOfSeveral", "sensor.temp", "{\"devTypes\":[\"light.any\",\"x.y\",\"sensor.t\"]}", false},
    {"NonStringsNeverMatch", "sensor.temp",
     "{\"devTypes\":[1,null,true,{\"t\":\"sensor.temp\"},[\"any.any\"]]}", false},
    {"NonStringsArePassedOver", "sensor.temp", "{\"devTypes\":[1,{\"t\":\"x\"},\"sensor.temp\"]}",
     true},
    {"FamilyAlone", "sensor.temp", "{\"devTypes\":[\"sensor\",\"sensor.\",\"sensor.an\"]}", false},
    {"FamilyWildcardWithMore", "sensor.temp", "{\"devTypes\":[\"sensor.anyx\",\"sensor.any.\"]}",
     false},
    {"AnyAlone", "sensor.temp", "{\"devTypes\":[\"any\",\".any\",\"any.\"]}", false},
    {"OwnTypeWithEmbeddedNul", "sensor.temp", "{\"devTypes\":[\"sensor.temp\\u0000\"]}", false},
    {"WildcardWithEmbeddedNul", "sensor.temp",
     "{\"devTypes\":[\"sensor.any\\u0000\",\"any.any\\u0000x\"]}", false},
    {"OwnTypePrefix", "sensor.temp", "{\"devTypes\":[\"sensor.tem\",\"sensor.temps\"]}", false},
    {"EmptyString", "sensor.temp", "{\"devTypes\":[\"\"]}", false},

    // Only the first dot splits a type.
    {"TwoDotsFamilyBeforeTheFirstDot", "a.b.c", "{\"devTypes\":[\"a.any\"]}", true},
    {"TwoDotsNotUpToTheSecondDot", "a.b.c", "{\"devTypes\":[\"a.b.any\"]}", false},
    {"TwoDotsOwnType", "a.b.c", "{\"devTypes\":[\"a.b.c\"]}", true},
    {"TwoDotsAnyAny", "a.b.c", "{\"devTypes\":[\"any.any\"]}", true},
    {"TwoDotsPartOfTheType", "a.b.c", "{\"devTypes\":[\"a.b\",\"b.c\",\"b.any\"]}", false},

    // A type without a dot has no family.
    {"NoDotOwnType", "sensor", "{\"devTypes\":[\"sensor\"]}", true},
    {"NoDotAnyAny", "sensor", "{\"devTypes\":[\"any.any\"]}", true},
    {"NoDotNoFamilyWildcard", "sensor", "{\"devTypes\":[\"sensor.any\",\"sensorany\"]}", false},
    {"NoDotNotAny", "sensor", "{\"devTypes\":[\"any\",\".any\"]}", false},
    {"LeadingDotFamily", ".temp", "{\"devTypes\":[\".any\"]}", true},

    // Lists that are not lists.
    {"DevTypesIsAString", "sensor.temp", "{\"devTypes\":\"light.temp\"}", true},
    {"DevTypesIsAnObject", "sensor.temp", "{\"devTypes\":{\"light.temp\":1}}", true},
    {"DevTypesIsANumber", "sensor.temp", "{\"devTypes\":3}", true},
    {"DevTypesIsNull", "sensor.temp", "{\"devTypes\":null}", true},
    {"EmptyList", "sensor.temp", "{\"devTypes\":[]}", false},
    {"NoDevTypesKey", "sensor.temp", "{\"types\":[\"light.temp\"]}", true},
    {"EmptyBody", "sensor.temp", "{}", true},
    {"NoBody", "sensor.temp", nullptr, true},
    {"BodyIsAnArray", "sensor.temp", "[\"light.temp\"]", true},
    {"BodyIsNull", "sensor.temp", "null", true},
};

class AliveDevType : public testing::TestWithParam<TypeCase> {};

TEST_P(AliveDevType, DecidesWhetherTheQueryConcernsTheDevice)
{
    const TypeCase &c = GetParam();
    read_untouched(c.body, [&c](json_object *msg) {
        EXPECT_EQ(Zorv_isAliveDevType_match(msg, c.devType), c.concerns);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, AliveDevType, testing::ValuesIn(kTypes), case_name);

// ---- Both readers on messages from the bus ---------------------------------

TEST(AliveOnTheBus, NotificationGivesNowPlusTwiceAlivemax)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node device(kGroup6);
    Node tracker(kGroup6);
    // A negative descriptor means the join failed, so the test stops before sending or reading on
    // it. Both nodes join before the first send, since a datagram is not kept for a later joiner.
    ASSERT_GE(device.bus.sfd, 0);
    ASSERT_GE(tracker.bus.sfd, 0);
    Zorv_devinfo_t dev = make_device();
    // The notification announces twice this value, 120 seconds, and the reader adds that to its
    // own clock.
    dev.alivemax = 60;
    for (;;) {
        ASSERT_TRUE(Zorv_notify_alive(&device.bus, &dev));
        Received r;
        read_message(tracker.bus, r);
        ASSERT_TRUE(r.ok);
        // Taken after the message has arrived, because the timeout runs from the moment of
        // reading, not from that of sending.
        int64_t now = zorv::detail::now_seconds();
        time_t gone = Zorv_read_aliveTimeout(r.jmsg);
        // Starting over also sends a new notification, so every read has its own datagram to wait
        // for.
        if (zorv::detail::now_seconds() != now)
            continue;
        EXPECT_EQ(gone, now + 120);
        break;
    }
}

TEST(AliveOnTheBus, QueryTypeListFromTheBus)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node device(kGroup4);
    Node asker(kGroup4);
    ASSERT_GE(device.bus.sfd, 0);
    ASSERT_GE(asker.bus.sfd, 0);
    Zorv_devinfo_t who = make_device("00000000-0000-4000-8000-0000000000aa", "console.main");

    JsonPtr body(json_object_new_object());
    JsonPtr types(json_object_new_array());
    json_object_array_add(types.get(), json_object_new_string("light.any"));
    json_object_array_add(types.get(), json_object_new_string("sensor.any"));
    // The array takes over the strings and the body takes over the array. The release matters:
    // without it, types would free an array that the body still owns.
    json_object_object_add(body.get(), "devTypes", types.release());
    // After release the test no longer frees the body; that passes to the call. The typed null
    // closes the variadic list, where no parameter type would convert a bare NULL.
    ASSERT_TRUE(Zorv_write_busl(&asker.bus, &who, "request", "isAlive", body.release(),
                                static_cast<const char *>(nullptr)));
    Received r;
    read_message(device.bus, r);
    ASSERT_TRUE(r.ok);
    // "sensor.temp" matches the second entry and "light.desk" the first, so the whole list came
    // through the bus; "switch.wall" matches neither.
    EXPECT_TRUE(Zorv_isAliveDevType_match(r.jmsg, "sensor.temp"));
    EXPECT_TRUE(Zorv_isAliveDevType_match(r.jmsg, "light.desk"));
    EXPECT_FALSE(Zorv_isAliveDevType_match(r.jmsg, "switch.wall"));

    ASSERT_TRUE(Zorv_write_busl(&asker.bus, &who, "request", "isAlive", nullptr,
                                static_cast<const char *>(nullptr)));
    read_message(device.bus, r);
    ASSERT_TRUE(r.ok);
    // The same type was turned down by the list above, so only the absence of a list can make it
    // pass here.
    EXPECT_TRUE(Zorv_isAliveDevType_match(r.jmsg, "switch.wall")) << "no list: every device";
    EXPECT_EQ(Zorv_read_aliveTimeout(r.jmsg), 0) << "no body: no timeout";
}

} // namespace
