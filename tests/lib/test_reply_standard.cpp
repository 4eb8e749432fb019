// SPDX-License-Identifier: MIT
// The standard replies in one call: which received messages a device
// answers, with what, and to whom; and what it leaves alone.
#include <functional>

#include <json-c/json_tokener.h>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

// These two are macros so that string literals can paste them into JSON text. Their order matters
// too: ASKER sorts before DEVICE (a5 before d1), and the range cases of isAlive depend on that.
#define DEVICE "00000000-0000-4000-8000-0000000000d1"
#define ASKER "00000000-0000-4000-8000-0000000000a5"

// One row of the table, filled by position. Rows for quiet devices can stop after answered,
// because the members behind it have defaults that are read only when an answer is expected.
struct StandardCase {
    const char *name;
    const char *msgType;
    const char *action;
    const char *body;    // JSON text, or nullptr for none
    const char *targets; // one target, or nullptr for every device
    bool answered;
    const char *reply_type = nullptr; // what the device sends back
    const char *reply_action = nullptr;
    bool reply_to_asker = true; // false: to every device
    // Changes the device before it decides.
    std::function<void(Zorv_devinfo_t &)> setup = {};
    // The source of the request. The row FromItself puts DEVICE here, so that the device meets its
    // own request.
    const char *from = ASKER;
};

void PrintTo(const StandardCase &c, std::ostream *os) { *os << c.name; }

// Builds the plain row: the device sends a "reply" with the same action back to the asker alone,
// which is the default of reply_to_asker.
StandardCase answers(const char *name, const char *action)
{
    return {name, "request", action, nullptr, nullptr, true, "reply", action};
}

// In the range rows knownAfter is exclusive and knownThrough inclusive. DEVICE as knownThrough
// still gets an answer, while DEVICE as knownAfter does not.
std::vector<StandardCase> standard_cases()
{
    return {
        answers("GetDescription", "getDescription"),
        answers("GetCiphers", "getCiphers"),
        answers("SetCiphers", "setCiphers"),
        answers("GetBusConfig", "getBusConfig"),
        answers("SetBusConfig", "setBusConfig"),
        {"IsAliveForEveryType", "request", "isAlive", nullptr, nullptr, true, "notify", "alive",
         false},
        {"IsAliveForItsFamily", "request", "isAlive",
         "{\"devTypes\":[\"light.any\",\"sensor.any\"]}", nullptr, true, "notify", "alive", false},
        {"IsAliveForOtherTypes", "request", "isAlive", "{\"devTypes\":[\"light.any\"]}", nullptr,
         false},
        // Known answers: a device that the asker lists, or that lies
        // outside the range of the query's part, stays quiet; members of
        // another type are ignored; a window changes nothing here.
        {"IsAliveListingIt", "request", "isAlive", "{\"known\":[\"" ASKER "\",\"" DEVICE "\"]}",
         nullptr, false},
        {"IsAliveListingOthers", "request", "isAlive", "{\"known\":[\"" ASKER "\"]}", nullptr, true,
         "notify", "alive", false},
        {"IsAliveKnownNotAList", "request", "isAlive", "{\"known\":\"" DEVICE "\"}", nullptr, true,
         "notify", "alive", false},
        {"IsAliveInItsRange", "request", "isAlive",
         "{\"known\":[],\"knownAfter\":\"" ASKER "\",\"knownThrough\":\"" DEVICE "\"}", nullptr,
         true, "notify", "alive", false},
        {"IsAliveRangeEndsBeforeIt", "request", "isAlive", "{\"knownThrough\":\"" ASKER "\"}",
         nullptr, false},
        {"IsAliveRangeStartsWithIt", "request", "isAlive", "{\"knownAfter\":\"" DEVICE "\"}",
         nullptr, false},
        {"IsAliveWithAWindow", "request", "isAlive", "{\"spreadMs\":5000}", nullptr, true, "notify",
         "alive", false},
        {"AddressedToIt", "request", "getCiphers", nullptr, DEVICE, true, "reply", "getCiphers"},
        {"AddressedToAnother", "request", "getCiphers", nullptr, ASKER, false},
        {"NotARequest", "get", "getDescription", nullptr, nullptr, false},
        {"NotAStandardAction", "request", "reboot", nullptr, nullptr, false},
        {"ActionInOtherCase", "request", "GetDescription", nullptr, nullptr, false},
        {"CipherNotEnabled", "request", "getDescription", nullptr, nullptr, false, nullptr, nullptr,
         true, [](Zorv_devinfo_t &d) { d.enabledCiphers = Zorv_CIPHER_HMAC_SHA256; }},
        {"FromItself",
         "request",
         "getDescription",
         nullptr,
         nullptr,
         false,
         nullptr,
         nullptr,
         true,
         {},
         DEVICE},
    };
}

class ReplyStandard : public BusTestWithParam<StandardCase> {
protected:
    // Every datagram that the device sent within timeout_ms of the last one.
    static std::vector<std::string> replies(const Zorv_businfo_t &bus, int timeout_ms)
    {
        std::vector<std::string> out;
        for (;;) {
            Received r;
            // The source test drops requests sent by ASKER, and the type test drops the one of
            // FromItself, whose source is DEVICE as well. A skipped message leaves the wait at its
            // full length.
            read_message(bus, r, timeout_ms);
            if (!r.ok)
                return out;
            // The request itself comes back too (loop-back is on).
            if (std::string(r.source) != DEVICE || std::string(r.msgType) == "request")
                continue;
            // The plain format has no spaces, so one target prints as ["id"] and no targets as [],
            // the same text that the test builds by hand.
            std::string targets =
                json_object_to_json_string_ext(r.jtargets, JSON_C_TO_STRING_PLAIN);
            out.push_back(std::string(r.msgType) + "/" + r.action + " to " + targets);
            // Once one answer is in, a second would follow closely, so the long first wait isn't
            // paid again just to see that nothing more comes.
            timeout_ms = 200;
        }
    }
};

// Sends one request from the asker's node, lets the device's node read it and decide, then
// compares the return value and the traffic seen by the asker with the row.
TEST_P(ReplyStandard, AnswersOnlyTheStandardRequestsForTheDevice)
{
    const StandardCase &c = GetParam();
    Node device_node(kGroup4);
    Node asker_node(kGroup4);
    Zorv_devinfo_t dev = make_device(DEVICE, "sensor.temp");
    if (c.setup)
        c.setup(dev);
    Zorv_devinfo_t asker = make_device(c.from, "console.main");

    json_object *body = c.body ? json_tokener_parse(c.body) : nullptr;
    // The send takes over body, so it isn't released here. A null c.targets ends the argument list
    // at once and gives a message without targets; the last nullptr then goes unread.
    ASSERT_TRUE(
        Zorv_write_busl(&asker_node.bus, &asker, c.msgType, c.action, body, c.targets, nullptr));
    ASSERT_TRUE(wait_readable(device_node.bus.sfd, 2000));
    Zorv_msg_t msg{};
    ASSERT_TRUE(Zorv_read_msg(&device_node.bus, &msg));
    // The capture starts after the send and the read, so the text checked below comes from the
    // decision to answer alone.
    LogCapture log;
    EXPECT_EQ(Zorv_reply_standard(&device_node.bus, &dev, &msg), c.answered);
    EXPECT_EQ(log.text(), "");
    EXPECT_NE(msg.jmsg, nullptr) << "the message stays the caller's";
    Zorv_msg_release(&msg);

    // For GetCiphers this holds one entry, "reply/getCiphers to" followed by the asker's id in
    // brackets; for an answered isAlive it is "notify/alive to []". A quiet row leaves the list
    // empty.
    std::vector<std::string> want;
    if (c.answered)
        want.push_back(std::string(c.reply_type) + "/" + c.reply_action + " to " +
                       (c.reply_to_asker ? "[\"" + std::string(c.from) + "\"]" : "[]"));
    // The whole list is compared, so a second answer fails the test as well as a missing one.
    // Quiet rows wait only 300 ms, since they use up the full time.
    EXPECT_EQ(replies(asker_node.bus, c.answered ? 2000 : 300), want);
}

INSTANTIATE_TEST_SUITE_P(Requests, ReplyStandard, testing::ValuesIn(standard_cases()), case_name);

class ReplyStandardRefused : public BusTest {};

// Hands the reply call messages that the read may have refused, and checks both its result and the
// silence on the bus.
TEST_F(ReplyStandardRefused, ARefusedOrTooOldMessageIsNeverAnswered)
{
    Node node(kGroup4);
    Zorv_devinfo_t dev = make_device(DEVICE, "sensor.temp");
    Fields request =
        with(with(good_fields(), "msgType", "\"request\""), "action", "\"getDescription\"");
    struct Row {
        const char *name;
        std::string datagram;
        int64_t age;
    };
    const Row rows[] = {
        {"refused: a bad source", message_text(with(request, "source", "\"short\"")), 0},
        {"stamped in 2023, window of a minute", message_text(request), 60},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The age limit belongs to the device and is set anew for each row, so the 60 of the
        // second row doesn't depend on the first.
        dev.timestampAge = row.age;
        raw_send(node.bus, row.datagram);
        ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
        Zorv_msg_t msg{};
        // The result is left unchecked because a refusal is expected here. The message goes on to
        // the reply call regardless, which has to turn it down by itself.
        Zorv_read_msg(&node.bus, &msg);
        EXPECT_FALSE(Zorv_reply_standard(&node.bus, &dev, &msg));
        Zorv_msg_release(&msg);
        // The node hears its own sends, and the read above has taken the request off the socket,
        // so anything readable now would be an answer.
        EXPECT_FALSE(wait_readable(node.bus.sfd, 300)) << "nothing was sent";
    }
    EXPECT_FALSE(Zorv_reply_standard(&node.bus, &dev, nullptr));
}

TEST_F(ReplyStandardRefused, AFailedReplyIsFalseWithTheLineOfTheReply)
{
    Node node(kGroup4);
    Zorv_devinfo_t dev = make_device(DEVICE, "sensor.temp");
    Zorv_devinfo_t asker = make_device(ASKER);
    ASSERT_TRUE(Zorv_write_busl(&node.bus, &asker, "request", "getBusConfig", nullptr, nullptr));
    ASSERT_TRUE(wait_readable(node.bus.sfd, 2000));
    Zorv_msg_t msg{};
    ASSERT_TRUE(Zorv_read_msg(&node.bus, &msg));
    // Only the copy gets the bad length. The request was read through the intact bus, so the
    // failure can come from the reply alone.
    Zorv_businfo_t broken = node.bus;
    broken.addrlen = 3; // no address can be turned into text
    LogCapture log;
    EXPECT_FALSE(Zorv_reply_standard(&broken, &dev, &msg));
    // This has to be an ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(lines_of(log.text()).size(), 1u);
    // A search with rfind from position 0 can match only at the start, so this is a prefix test.
    // The rest of the line is the system's own error text and isn't compared.
    EXPECT_EQ(lines_of(log.text())[0].rfind("getnameinfo: ", 0), 0u) << log.text();
    Zorv_msg_release(&msg);
}

} // namespace
