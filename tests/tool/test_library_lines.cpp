// SPDX-License-Identifier: MIT
// The tool decides on the library's codes, never on its log lines: a read,
// a join and a send give the tool the same outcome, reason and words
// whether the lines reach the tool's logger or a logger that drops every
// one; the lines only fill what --verbose shows.
#include <string>
#include <vector>

#include "common.hpp"
#include "message_support.hpp"
#include "received.hpp"
#include "refusals.hpp"

using namespace zorv_test;

namespace {

// What the tool makes of one datagram: everything it decides or prints
// but the lines themselves.
struct Outcome {
    bool accepted;
    std::string reason;
    std::string not_taken;
    std::string claimed;
    bool operator==(const Outcome &) const = default;
};

struct Datagram {
    const char *name;
    std::string text;
    bool logs; // the library logs a line for it
};

const std::vector<Datagram> &datagrams()
{
    static const std::vector<Datagram> d = {
        {"Accepted", message_text(good_fields(), "{\"n\":1}"), false},
        {"NotJson", "not json", true},
        {"NoHeader", "{\"header\":{\"version\":\"0.4\"}}", true},
        {"WrongVersion", message_text(with(good_fields(), "version", "\"0.5\"")), false},
        {"TooOld", message_text(with(good_fields(), "timestamp", "1")), false},
    };
    return d;
}

void drop_every_line(void *, int, int, const char *) {}

// Sets the tool's logger, showing its lines, or one that drops them all;
// the library's own default again at the end.
class Lines {
public:
    explicit Lines(bool dropped)
    {
        if (dropped)
            Zorv_set_logger(drop_every_line, nullptr);
        else
            zorvtool::install_library_logger();
    }
    ~Lines() { Zorv_set_logger(nullptr, nullptr); }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
};

zorv::Device checking_device()
{
    zorv::DeviceConfig c;
    c.addr = kSourceB;
    c.devType = "zorv.test";
    c.timestampAge = 60;
    return std::move(*zorv::Device::create(c));
}

class SameOutcome : public BusTestWithParam<Datagram> {};

TEST_P(SameOutcome, WhetherTheLinesAreKeptOrDropped)
{
    const Datagram &d = GetParam();
    zorv::Device device = checking_device();
    std::optional<zorv::Bus> bus = zorv::Bus::join(kGroup4, kPort, 1, true);
    ASSERT_TRUE(bus);
    Outcome outcome[2];
    std::string log[2];
    for (bool dropped : {false, true}) {
        Lines lines(dropped);
        zorvtool::Received m;
        raw_send(*bus->info(), d.text);
        ASSERT_TRUE(wait_readable(bus->fd(), 2000));
        bool accepted = m.read(*bus);
        outcome[dropped] = {accepted, m.reason(),
                            accepted ? m.not_taken(device).text() : std::string(),
                            std::string(m.claimed_source())};
        log[dropped] = m.log();
    }
    EXPECT_EQ(outcome[0], outcome[1]);
    // The lines are there to drop: kept for showing, or not at all.
    EXPECT_EQ(!log[0].empty(), d.logs) << log[0];
    EXPECT_EQ(log[1], "");
}

INSTANTIATE_TEST_SUITE_P(Reads, SameOutcome, testing::ValuesIn(datagrams()), case_name);

// A failed join and a failed send: the tool's words come from the code,
// the same whichever logger has the library's lines.
TEST(LibraryLines, AFailedJoinAndAFailedSendReadTheSame)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    std::string join_words[2], send_words[2];
    for (bool dropped : {false, true}) {
        Lines lines(dropped);
        zorv::Error error;
        zorv::BusConfig bad{kGroup4, kPort, 1, true, "nosuch0", {}};
        EXPECT_FALSE(zorv::Bus::join(bad, &error));
        EXPECT_EQ(error.code(), Zorv_ERR_UNKNOWN_INTERFACE);
        join_words[dropped] = zorvtool::explain(error);

        std::optional<zorv::Bus> bus = zorv::Bus::join(kGroup4, kPort, 1, true);
        ASSERT_TRUE(bus);
        zorv::Device device = checking_device();
        zorv::Json big = zorv::Json::object();
        json_object_object_add(big.get(), "x",
                               zorv::Json::string(std::string(70000, 'x')).release());
        EXPECT_FALSE(bus->send(device, "notify", "x", std::move(big), {}, &error));
        EXPECT_EQ(error.code(), Zorv_ERR_TOO_LARGE);
        send_words[dropped] = zorvtool::explain(error);
    }
    EXPECT_EQ(join_words[0], join_words[1]);
    EXPECT_EQ(send_words[0], send_words[1]);
    EXPECT_NE(send_words[0].find("one datagram carries at most"), std::string::npos)
        << send_words[0];
}

// Refusals are counted by code: two datagrams of one reason count once
// under it, whatever their text.
TEST(LibraryLines, RefusalsAreCountedByCode)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Lines lines(true);
    std::optional<zorv::Bus> bus = zorv::Bus::join(kGroup4, kPort, 1, true);
    ASSERT_TRUE(bus);
    zorvtool::Refusals refusals;
    zorvtool::Received m;
    for (const char *text : {"not json", "[1,", "{\"header\":{\"version\":\"0.4\"}}"}) {
        raw_send(*bus->info(), text);
        ASSERT_TRUE(wait_readable(bus->fd(), 2000));
        ASSERT_FALSE(m.read(*bus));
        refusals.add(m, m.refusal());
    }
    ASSERT_EQ(refusals.counts().size(), 2u);
    EXPECT_EQ(refusals.counts().at(zorvtool::Refusal{Zorv_REFUSED_JSON}), 2u);
    EXPECT_EQ(refusals.counts().at(zorvtool::Refusal{Zorv_REFUSED_STRUCTURE}), 1u);
    EXPECT_EQ(refusals.text(), "refused 3 datagrams (malformed header 1, not a JSON text 2)");
}

} // namespace
