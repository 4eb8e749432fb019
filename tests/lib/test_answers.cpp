// SPDX-License-Identifier: MIT
// Answers spread in time, known answers and goodbye: when a device owes
// its alive notification, to which queries it owes none, and the goodbye.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <json-c/json_tokener.h>

#include "message_support.hpp"
#include "time_arith.hpp"

using namespace zorv_test;

namespace {

#define DEVICE "00000000-0000-4000-8000-0000000000d1"
#define ASKER "00000000-0000-4000-8000-0000000000a5"

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct KnownCase {
    const char *name;
    const char *body; // of the query, or nullptr for none
    bool left_out;
};

void PrintTo(const KnownCase &c, std::ostream *os) { *os << c.name; }

class IsAliveKnown : public testing::TestWithParam<KnownCase> {};

TEST_P(IsAliveKnown, LeavesOutExactlyTheListedAndTheOutOfRange)
{
    const KnownCase &c = GetParam();
    std::string text =
        std::string("{\"header\":{}") + (c.body ? ",\"body\":" : "") + (c.body ? c.body : "") + "}";
    json_object *jmsg = json_tokener_parse(text.c_str());
    ASSERT_NE(jmsg, nullptr) << text;
    std::string before = json_object_to_json_string(jmsg);
    EXPECT_EQ(Zorv_isAliveKnown_match(jmsg, DEVICE), c.left_out);
    EXPECT_EQ(before, json_object_to_json_string(jmsg)) << "the message is left unchanged";
    json_object_put(jmsg);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, IsAliveKnown,
    testing::Values(
        KnownCase{"NoBody", nullptr, false},
        KnownCase{"NoKnownMembers", "{\"devTypes\":[]}", false},
        KnownCase{"Listed", "{\"known\":[\"" ASKER "\",\"" DEVICE "\"]}", true},
        KnownCase{"NotListed", "{\"known\":[\"" ASKER "\"]}", false},
        KnownCase{"EmptyList", "{\"known\":[]}", false},
        // Only the whole address silences: a prefix, another case or a
        // longer text does not.
        KnownCase{"Prefix", "{\"known\":[\"00000000-0000-4000-8000-0000000000d\"]}", false},
        KnownCase{"OtherCase", "{\"known\":[\"00000000-0000-4000-8000-0000000000D1\"]}", false},
        KnownCase{"Longer", "{\"known\":[\"" DEVICE "0\"]}", false},
        KnownCase{"NotStrings", "{\"known\":[1,null,[\"" DEVICE "\"]]}", false},
        KnownCase{"KnownAString", "{\"known\":\"" DEVICE "\"}", false},
        KnownCase{"InRange", "{\"knownAfter\":\"" ASKER "\",\"knownThrough\":\"" DEVICE "\"}",
                  false},
        KnownCase{"AtTheLowerBound", "{\"knownAfter\":\"" DEVICE "\"}", true},
        KnownCase{"BelowTheRange", "{\"knownAfter\":\"00000000-0000-4000-8000-0000000000e0\"}",
                  true},
        KnownCase{"AboveTheRange", "{\"knownThrough\":\"" ASKER "\"}", true},
        KnownCase{"BoundOfAnotherType", "{\"knownAfter\":7,\"knownThrough\":null}", false},
        // Bytes compare as unsigned: a byte above 0x7f sorts after ASCII.
        KnownCase{"UnsignedBytes", "{\"knownThrough\":\"\\u00ff\"}", false}),
    case_name);

// A device and an asker on one bus, and the device's view of one query.
class Answers : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        if (IsSkipped())
            return;
        device_holder = std::make_unique<Node>(kGroup4);
        asker_holder = std::make_unique<Node>(kGroup4);
    }

    // Joined once the bus is known to be private.
    std::unique_ptr<Node> device_holder;
    std::unique_ptr<Node> asker_holder;
    Zorv_devinfo_t device = make_device(DEVICE, "sensor.temp");
    Zorv_devinfo_t asker = make_device(ASKER, "console.main");

    // The query as the device reads it; the caller releases it.
    Zorv_msg_t query(const char *body, const char *target = nullptr)
    {
        json_object *jbody = body ? json_tokener_parse(body) : nullptr;
        EXPECT_TRUE(Zorv_write_busl(&asker_holder->bus, &asker, "request", "isAlive", jbody, target,
                                    nullptr));
        // Passes over the device's own datagrams, looped back.
        Zorv_msg_t msg{};
        do {
            Zorv_msg_release(&msg);
            EXPECT_TRUE(wait_readable(device_holder->bus.sfd, 2000));
            EXPECT_TRUE(Zorv_read_msg(&device_holder->bus, &msg));
        } while (msg.source != nullptr && std::string(msg.source) == DEVICE);
        return msg;
    }

    // Whether the device's alive notification comes to the asker within
    // timeout_ms, and its body then.
    bool alive_arrives(int timeout_ms, std::string *body = nullptr)
    {
        for (;;) {
            Received r;
            read_message(asker_holder->bus, r, timeout_ms);
            if (!r.ok)
                return false;
            if (std::string(r.source) != DEVICE)
                continue;
            if (body != nullptr) {
                json_object *b = nullptr;
                json_object_object_get_ex(r.jmsg, "body", &b);
                *body = json_object_to_json_string_ext(b, JSON_C_TO_STRING_PLAIN);
            }
            return std::string(r.msgType) == "notify" && std::string(r.action) == "alive";
        }
    }

    // When the device owes its answer to msg (ms), over many fresh
    // records: counted from just before the call, and from just after it.
    // The moment is drawn during the call, so its window lies between the
    // two, however long the call took on a busy machine.
    struct Owed {
        std::vector<double> from_before, from_after;
    };
    Owed owed_offsets(const Zorv_msg_t &msg, int samples)
    {
        Owed out;
        for (int i = 0; i < samples; ++i) {
            Zorv_answers_t answers;
            Zorv_answers_init(&answers);
            int64_t before = monotonic_ns();
            EXPECT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &msg));
            int64_t after = monotonic_ns();
            EXPECT_NE(answers.alive_due, 0);
            out.from_before.push_back(static_cast<double>(answers.alive_due - before) / 1e6);
            out.from_after.push_back(static_cast<double>(answers.alive_due - after) / 1e6);
        }
        return out;
    }
};

TEST_F(Answers, AQueryForEveryDeviceIsOwedWithinItsWindowAndSpreadOverIt)
{
    struct Row {
        const char *body;
        double window_ms;
    };
    const Row rows[] = {
        {"{\"spreadMs\":400}", 400},
        {nullptr, Zorv_SPREAD_DEFAULT_MS},
        {"{\"devTypes\":[\"sensor.any\"],\"spreadMs\":1500}", 1500},
        {"{\"spreadMs\":100000000}", Zorv_SPREAD_MAX_MS},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body ? row.body : "no body");
        Zorv_msg_t msg = query(row.body);
        Owed owed = owed_offsets(msg, 400);
        Zorv_msg_release(&msg);
        auto [lo, hi] = std::minmax_element(owed.from_before.begin(), owed.from_before.end());
        // None outside the window: never before the call, never later than
        // the window after it ...
        EXPECT_GE(*lo, 0.0);
        EXPECT_LE(*std::max_element(owed.from_after.begin(), owed.from_after.end()), row.window_ms);
        // ... and spread over all of it: with 400 draws, each quarter is hit
        // but for a chance of 0.75^400.
        EXPECT_LT(*std::min_element(owed.from_after.begin(), owed.from_after.end()),
                  row.window_ms / 4);
        EXPECT_GT(*hi, row.window_ms * 3 / 4);
        EXPECT_FALSE(alive_arrives(50)) << "nothing is sent before it is due";
    }
}

TEST_F(Answers, AWindowOfZeroAndATargetedQueryAreAnsweredAtOnce)
{
    const char *const bodies[][2] = {{"{\"spreadMs\":0}", nullptr},
                                     {"{\"spreadMs\":5000}", DEVICE}};
    for (const auto &b : bodies) {
        SCOPED_TRACE(b[0]);
        Zorv_msg_t msg = query(b[0], b[1]);
        Zorv_answers_t answers;
        Zorv_answers_init(&answers);
        EXPECT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &msg));
        Zorv_msg_release(&msg);
        EXPECT_EQ(answers.alive_due, 0) << "nothing left owed";
        EXPECT_TRUE(alive_arrives(2000));
    }
}

TEST_F(Answers, AKnownDeviceOwesNothingAndOtherRequestsAreRepliedAtOnce)
{
    Zorv_answers_t answers;
    Zorv_answers_init(&answers);
    Zorv_msg_t msg = query("{\"known\":[\"" DEVICE "\"],\"spreadMs\":0}");
    EXPECT_FALSE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &msg));
    Zorv_msg_release(&msg);
    EXPECT_EQ(answers.alive_due, 0);
    EXPECT_EQ(Zorv_answers_send_due(&device_holder->bus, &device, &answers), -1);
    EXPECT_FALSE(alive_arrives(300));

    ASSERT_TRUE(
        Zorv_write_busl(&asker_holder->bus, &asker, "request", "getCiphers", nullptr, nullptr));
    ASSERT_TRUE(wait_readable(device_holder->bus.sfd, 2000));
    ASSERT_TRUE(Zorv_read_msg(&device_holder->bus, &msg));
    EXPECT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &msg));
    Zorv_msg_release(&msg);
    Received r;
    do
        read_message(asker_holder->bus, r, 2000);
    while (r.ok && std::string(r.source) != DEVICE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::string(r.msgType) + "/" + r.action, "reply/getCiphers");
}

TEST_F(Answers, OneOwedAnswerServesEveryQueryAndAShorterWindowBringsItForward)
{
    Zorv_answers_t answers;
    Zorv_answers_init(&answers);
    Zorv_msg_t slow = query("{\"spreadMs\":10000}");
    Zorv_msg_t fast = query("{\"spreadMs\":1}");
    ASSERT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &slow));
    int64_t first = answers.alive_due;
    ASSERT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &fast));
    EXPECT_LE(answers.alive_due, first);
    EXPECT_LE(answers.alive_due, monotonic_ns() + 2000000) << "due within the short window";
    // A later long window does not put it off again.
    int64_t brought = answers.alive_due;
    ASSERT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &slow));
    EXPECT_EQ(answers.alive_due, brought);
    Zorv_msg_release(&slow);
    Zorv_msg_release(&fast);
}

TEST_F(Answers, TheReadingCallSendsWhatFallsDueWhileItWaits)
{
    Zorv_answers_t answers;
    Zorv_answers_init(&answers);
    Zorv_msg_t msg = query("{\"spreadMs\":50}");
    ASSERT_TRUE(Zorv_answer_standard(&device_holder->bus, &device, &answers, &msg));
    Zorv_msg_release(&msg);
    // No datagram is on its way but the one owed: the call sends it when
    // due and then reads it, looped back.
    ASSERT_TRUE(Zorv_read_msg_answering(&device_holder->bus, &device, &answers, &msg, 5000));
    EXPECT_EQ(std::string(msg.source), DEVICE);
    EXPECT_EQ(std::string(msg.msgType) + "/" + msg.action, "notify/alive");
    Zorv_msg_release(&msg);
    EXPECT_EQ(answers.alive_due, 0);
    EXPECT_TRUE(alive_arrives(2000));

    // Nothing owed and nothing coming: the wait ends in time.
    EXPECT_FALSE(Zorv_read_msg_answering(&device_holder->bus, &device, &answers, &msg, 50));
    EXPECT_EQ(msg.refusal, Zorv_REFUSED_RECEIVE);
    EXPECT_EQ(msg.sys_errno, ETIMEDOUT);
    EXPECT_EQ(msg.jmsg, nullptr);
    EXPECT_EQ(msg.senderlen, 0u);
}

// How a device answers: through the calls of 0.4 (a record or a view) or
// the call of 0.3.
enum class Call { kMsg, kView, kStandard };

TEST_F(Answers, AQueryThatAsksForDescriptionsHasThemInTheAnswersOf04Only)
{
    device.vendorId = "Acme";
    device.productId = "T-100";
    device.version = "1.2";
    const std::string described =
        R"({"timeout":120,"description":{"vendorId":"Acme","productId":"T-100","version":"1.2"}})";
    const std::string plain = R"({"timeout":120})";
    struct Row {
        Call call;
        const char *body;
        const char *target;
        const std::string &expected;
    };
    const Row rows[] = {
        {Call::kMsg, R"({"spreadMs":0,"describe":true})", nullptr, described},
        {Call::kView, R"({"spreadMs":0,"describe":true})", nullptr, described},
        {Call::kMsg, R"({"spreadMs":5000,"describe":true})", DEVICE, described},
        {Call::kView, R"({"spreadMs":0,"describe":false})", nullptr, plain},
        {Call::kMsg, R"({"spreadMs":0,"describe":"true"})", nullptr, plain},
        {Call::kView, R"({"spreadMs":0,"describe":1})", nullptr, plain},
        {Call::kMsg, R"({"spreadMs":0})", nullptr, plain},
        // The call of 0.3 answers as it always did.
        {Call::kStandard, R"({"spreadMs":0,"describe":true})", nullptr, plain},
    };
    std::vector<char> buffer(1 << 16);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.body) + " call " + std::to_string(static_cast<int>(row.call)));
        Zorv_answers_t answers;
        Zorv_answers_init(&answers);
        bool handled = false;
        if (row.call == Call::kView) {
            const char *const targets[] = {row.target, nullptr};
            ASSERT_EQ(Zorv_send_text(&asker_holder->bus, &asker, "request", "isAlive", row.body,
                                     std::strlen(row.body), targets, nullptr),
                      Zorv_OK);
            Zorv_view_t v{};
            do {
                ASSERT_TRUE(wait_readable(device_holder->bus.sfd, 2000));
                ASSERT_TRUE(Zorv_read_view(&device_holder->bus, buffer.data(), buffer.size(), &v));
            } while (std::string(v.source) == DEVICE);
            EXPECT_EQ(
                Zorv_answer_view(&device_holder->bus, &device, &answers, &v, &handled, nullptr),
                Zorv_OK);
        } else {
            Zorv_msg_t msg = query(row.body, row.target);
            if (row.call == Call::kStandard)
                handled = Zorv_answer_standard(&device_holder->bus, &device, &answers, &msg);
            else
                EXPECT_EQ(Zorv_answer_msg(&device_holder->bus, &device, &answers, &msg, &handled,
                                          nullptr),
                          Zorv_OK);
            Zorv_msg_release(&msg);
        }
        EXPECT_TRUE(handled);
        std::string body;
        EXPECT_TRUE(alive_arrives(2000, &body));
        EXPECT_EQ(body, row.expected);
    }
}

TEST_F(Answers, AnOwedAnswerCarriesTheDescriptionWhenOneOfItsQueriesAskedAndGoesAtOnceWhenSent)
{
    device.vendorId = "Acme";
    Zorv_answers_t answers;
    Zorv_answers_init(&answers);
    // Nothing owed: nothing sent.
    EXPECT_EQ(Zorv_answers_send(&device_holder->bus, &device, &answers, nullptr), Zorv_OK);
    EXPECT_FALSE(alive_arrives(200));
    Zorv_msg_t plain = query("{\"spreadMs\":10000}");
    Zorv_msg_t asking = query("{\"spreadMs\":10000,\"describe\":true}");
    for (Zorv_msg_t *m : {&plain, &asking, &plain})
        ASSERT_EQ(Zorv_answer_msg(&device_holder->bus, &device, &answers, m, nullptr, nullptr),
                  Zorv_OK);
    ASSERT_NE(answers.alive_due, 0);
    int sys_errno = -1;
    EXPECT_EQ(Zorv_answers_send(&device_holder->bus, &device, &answers, &sys_errno), Zorv_OK);
    EXPECT_EQ(sys_errno, 0);
    EXPECT_EQ(answers.alive_due, 0) << "nothing owed after";
    std::string body;
    EXPECT_TRUE(alive_arrives(2000, &body));
    EXPECT_EQ(body, R"({"timeout":120,"description":{"vendorId":"Acme"}})");

    // The next owed answer, to a query that does not ask, is plain again,
    // sent when due once the device's interval has passed.
    Zorv_msg_t soon = query("{\"spreadMs\":50}");
    ASSERT_EQ(Zorv_answer_msg(&device_holder->bus, &device, &answers, &soon, nullptr, nullptr),
              Zorv_OK);
    Zorv_msg_release(&soon);
    const int64_t deadline = monotonic_ns() + int64_t{10} * 1000000000;
    while (answers.alive_due != 0 && monotonic_ns() < deadline) {
        Zorv_msg_t msg{};
        Zorv_read_msg_answering(&device_holder->bus, &device, &answers, &msg, 100);
        Zorv_msg_release(&msg);
    }
    EXPECT_EQ(answers.alive_due, 0);
    EXPECT_TRUE(alive_arrives(2000, &body));
    EXPECT_EQ(body, R"({"timeout":120})");
    Zorv_msg_release(&plain);
    Zorv_msg_release(&asking);
    EXPECT_EQ(Zorv_answers_send(nullptr, &device, &answers, nullptr), Zorv_ERR_INVALID);
}

TEST_F(Answers, ADescriptionPastItsRoomStaysOutOfTheAliveAnswer)
{
    // 160 bytes of JSON ride along; 161 do not (the room that keeps a flood
    // of such queries from bringing more than twice its bytes).
    for (std::size_t url_length : {std::size_t{160 - 10}, std::size_t{161 - 10}}) {
        SCOPED_TRACE(url_length);
        std::string url(url_length, 'u');
        device.url = url.c_str(); // {"url":"..."}: 10 bytes around it
        Zorv_msg_t msg = query(R"({"spreadMs":0,"describe":true})");
        Zorv_answers_t answers;
        Zorv_answers_init(&answers);
        ASSERT_EQ(Zorv_answer_msg(&device_holder->bus, &device, &answers, &msg, nullptr, nullptr),
                  Zorv_OK);
        Zorv_msg_release(&msg);
        std::string body;
        EXPECT_TRUE(alive_arrives(2000, &body));
        if (url_length == 150)
            EXPECT_EQ(body, R"({"timeout":120,"description":{"url":")" + url + "\"}}");
        else
            EXPECT_EQ(body, R"({"timeout":120})");
    }
}

TEST_F(Answers, GoodbyeIsAnAliveNotificationWithATimeoutOfZero)
{
    ASSERT_TRUE(Zorv_notify_goodbye(&device_holder->bus, &device));
    Received r;
    do
        read_message(asker_holder->bus, r, 2000);
    while (r.ok && std::string(r.source) != DEVICE);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::string(r.msgType) + "/" + r.action, "notify/alive");
    json_object *body = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "body", &body));
    EXPECT_STREQ(json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN), "{\"timeout\":0}");
    // Gone now: read again when the second turned during the call.
    for (;;) {
        int64_t now = zorv::detail::now_seconds();
        time_t gone = Zorv_read_aliveTimeout(r.jmsg);
        if (zorv::detail::now_seconds() != now)
            continue;
        EXPECT_EQ(gone, now);
        break;
    }
}

} // namespace
