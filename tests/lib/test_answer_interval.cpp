// SPDX-License-Identifier: MIT
// Discovery without amplification: a device answers the is-alive question
// at most once per interval of its own, whatever a query asks for (a window
// of 0, its own address or every address in the targets). A flood of
// crafted queries at 100 devices brings at most twice its bytes in answers,
// and an honest asker among the flood still finds every device.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <time.h>

#include "message_support.hpp"

using namespace zorv_test;

namespace {

constexpr const char *kAsker = "00000000-0000-4000-8000-0000000000a5";
constexpr const char *kFlooder = "00000000-0000-4000-8000-0000000000f1";

int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string device_addr(int i)
{
    char text[Zorv_ADDR_LEN + 1];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-0000000d%04d", i);
    return text;
}

// An is-alive query from source, as any sender could write it: targets and
// body as given (the body's text, or none).
std::string query_text(const char *source, const std::string &targets, const std::string &body)
{
    std::string text = R"({"header":{"version":"0.4","source":")" + std::string(source) +
                       R"(","targets":)" + targets +
                       R"(,"devType":"console.main","msgType":"request","action":"isAlive",)"
                       R"("cipher":"none","signature":"","timestamp":)" +
                       std::to_string(std::time(nullptr)) + "}";
    if (!body.empty())
        text += R"(,"body":)" + body;
    return text + "}";
}

// The JSON array of the addresses of the first n devices.
std::string all_targets(int n)
{
    std::string out = "[";
    for (int i = 0; i < n; ++i)
        out += (i ? ",\"" : "\"") + device_addr(i) + "\"";
    return out + "]";
}

// A description as long as an alive answer carries ({"url":"..."}, 160
// bytes as written, slashes escaped: the room that the library leaves
// it), the worst case of a query that asks for descriptions.
const std::string kLongUrl = "https://example.invalid/" + std::string(123, 'u');

// 100 devices in this process, each with its own answers record, reading
// one bus socket and sending from another, as a program serving many
// devices does; a listener that counts what the bus carries. The devices
// answer through the 0.3 call unless coded_ says the coded call of 0.4,
// which carries a description asked for.
class Fleet : public BusTest {
protected:
    static constexpr int kDevices = 100;

    void SetUp() override
    {
        BusTest::SetUp();
        if (IsSkipped())
            return;
        reader_ = std::make_unique<Node>(kGroup4);
        sender_ = std::make_unique<Node>(kGroup4);
        flooder_ = std::make_unique<Node>(kGroup4);
        listener_ = std::make_unique<Node>(kGroup4);
        for (Node *n : {reader_.get(), listener_.get()}) {
            int room = 16 << 20;
            if (setsockopt(n->bus.sfd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
                setsockopt(n->bus.sfd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
        addrs_.resize(kDevices);
        for (int i = 0; i < kDevices; ++i) {
            addrs_[i] = device_addr(i);
            Zorv_devinfo_t d = make_device(addrs_[i].c_str(), "sensor.temp");
            d.alivemax = 60;
            d.url = kLongUrl.c_str();
            devices_.push_back(d);
            Zorv_answers_t a;
            Zorv_answers_init(&a);
            answers_.push_back(a);
        }
    }

    // Sends the datagrams in bursts of 25, the devices taking each before
    // the next (so that no receive queue overflows, whatever its size),
    // then serves them until nothing is owed and nothing came for
    // quiet_ms; false when that takes more than 20 s.
    bool flood_and_serve(const std::vector<std::string> &datagrams, int64_t quiet_ms)
    {
        for (std::size_t at = 0; at < datagrams.size(); at += 25) {
            for (std::size_t i = at; i < std::min(at + 25, datagrams.size()); ++i) {
                raw_send(flooder_->bus, datagrams[i]);
                in_bytes_ += datagrams[i].size();
            }
            while (wait_readable(reader_->bus.sfd, 0))
                take_queued();
        }
        return serve(quiet_ms);
    }

    bool serve(int64_t quiet_ms)
    {
        const int64_t deadline = monotonic_ms() + 20000;
        int64_t last_heard = monotonic_ms();
        while (monotonic_ms() < deadline) {
            int32_t wait = static_cast<int32_t>(quiet_ms);
            for (int i = 0; i < kDevices; ++i) {
                int32_t due = Zorv_answers_send_due(&sender_->bus, &devices_[i], &answers_[i]);
                if (due >= 0)
                    wait = std::min(wait, due);
            }
            count_the_bus();
            bool owed = std::any_of(answers_.begin(), answers_.end(),
                                    [](const Zorv_answers_t &a) { return a.alive_due != 0; });
            if (!owed && monotonic_ms() - last_heard >= quiet_ms)
                return true;
            if (!wait_readable(reader_->bus.sfd, std::max<int32_t>(wait, 1)))
                continue;
            last_heard = monotonic_ms();
            take_queued();
        }
        return false;
    }

    // Reads what is queued (up to a batch) and lets every device answer it.
    void take_queued()
    {
        Zorv_msg_t batch[Zorv_READ_MSGS_MAX] = {};
        std::size_t n = Zorv_read_msgs(&reader_->bus, batch, Zorv_READ_MSGS_MAX);
        for (std::size_t m = 0; m < n; ++m) {
            for (int i = 0; i < kDevices; ++i) {
                if (coded_)
                    Zorv_answer_msg(&sender_->bus, &devices_[i], &answers_[i], &batch[m], nullptr,
                                    nullptr);
                else
                    Zorv_answer_standard(&sender_->bus, &devices_[i], &answers_[i], &batch[m]);
            }
            Zorv_msg_release(&batch[m]);
        }
        count_the_bus();
    }

    // What the listener has seen: the devices' answers (bytes out), and
    // which devices each asker could hear after its query.
    void count_the_bus()
    {
        while (wait_readable(listener_->bus.sfd, 0)) {
            Zorv_msg_t msg{};
            Zorv_read_msg(&listener_->bus, &msg);
            if (msg.refusal == Zorv_REFUSED_NOTHING && std::string(msg.source) == kAsker)
                heard_.clear(); // what the asker hears from now on
            if (msg.refusal == Zorv_REFUSED_NOTHING &&
                std::find(addrs_.begin(), addrs_.end(), msg.source) != addrs_.end()) {
                out_bytes_ += msg.length;
                if (std::string(msg.msgType) == "notify" && std::string(msg.action) == "alive") {
                    heard_.insert(msg.source);
                    ++alive_heard_;
                    json_object *body = nullptr;
                    if (json_object_object_get_ex(msg.jmsg, "body", &body) &&
                        json_object_object_get_ex(body, "description", nullptr))
                        ++described_heard_;
                }
            }
            Zorv_msg_release(&msg);
        }
    }

    double ratio() const
    {
        return static_cast<double>(out_bytes_) / static_cast<double>(in_bytes_);
    }

    std::unique_ptr<Node> reader_, sender_, flooder_, listener_;
    bool coded_ = false;
    std::vector<std::string> addrs_;
    std::vector<Zorv_devinfo_t> devices_;
    std::vector<Zorv_answers_t> answers_;
    std::size_t in_bytes_ = 0, out_bytes_ = 0;
    std::size_t alive_heard_ = 0;     // the devices' alive notifications seen
    std::size_t described_heard_ = 0; // those that carried the description
    std::set<std::string> heard_;     // the devices heard since the asker's query
};

struct FloodCase {
    const char *name;
    std::string (*query)(int n); // the n-th query of the flood
    bool coded = false;          // answered through Zorv_answer_msg
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }

const FloodCase kFloods[] = {
    {"WindowOfZero", [](int) { return query_text(kFlooder, "[]", R"({"spreadMs":0})"); }},
    {"WindowOfOne", [](int) { return query_text(kFlooder, "[]", R"({"spreadMs":1})"); }},
    {"NoBody", [](int) { return query_text(kFlooder, "[]", ""); }},
    {"EveryDeviceInTargets",
     [](int) { return query_text(kFlooder, all_targets(100), R"({"spreadMs":0})"); }},
    {"TenDevicesEach",
     [](int n) {
         std::string targets = "[";
         for (int i = 0; i < 10; ++i)
             targets += (i ? ",\"" : "\"") + device_addr(n % 10 * 10 + i) + "\"";
         return query_text(kFlooder, targets + "]", R"({"spreadMs":0})");
     }},
    {"ChangingKnownAnswers",
     [](int n) {
         return query_text(kFlooder, "[]",
                           R"({"spreadMs":0,"known":[")" + device_addr((n + 50) % 100) + "\"]}");
     }},
    {"AnyTypeLongWindow",
     [](int) { return query_text(kFlooder, "[]", R"({"devTypes":["any"],"spreadMs":10000})"); }},
    {"Describe",
     [](int) { return query_text(kFlooder, "[]", R"({"spreadMs":0,"describe":true})"); }, true},
    {"DescribeEveryDevice",
     [](int) { return query_text(kFlooder, all_targets(100), R"({"describe":true})"); }, true},
};

class FloodOfQueries : public Fleet, public testing::WithParamInterface<FloodCase> {};

// 200 crafted queries at once, and an honest asker's query in the midst of
// them: at most twice the bytes in come out, and the asker hears every
// device after its own query.
TEST_P(FloodOfQueries, AtMostDoublesItsBytesAndAskersFindEveryDevice)
{
    const FloodCase &c = GetParam();
    coded_ = c.coded;
    std::vector<std::string> datagrams;
    for (int n = 0; n < 200; ++n) {
        datagrams.push_back(c.query(n));
        if (n == 100)
            datagrams.push_back(query_text(kAsker, "[]", ""));
    }
    ASSERT_TRUE(flood_and_serve(datagrams, 300));
    count_the_bus();
    EXPECT_LE(ratio(), 2.0) << out_bytes_ << " bytes out for " << in_bytes_ << " in";
    EXPECT_EQ(heard_.size(), static_cast<std::size_t>(kDevices)) << "devices that answered";
    // The worst case is the one measured: each device described itself.
    if (c.coded) {
        EXPECT_GE(described_heard_, static_cast<std::size_t>(kDevices));
    }
    std::printf("%s: %zu bytes in, %zu out (%.2f)\n", c.name, in_bytes_, out_bytes_, ratio());
}

INSTANTIATE_TEST_SUITE_P(Crafted, FloodOfQueries, testing::ValuesIn(kFloods), case_name);

// Queries one after the other, each after the device's last answer: one
// answer each time the interval has passed, never two within it, and the
// first of a fresh device at once.
TEST_F(Fleet, ADeviceAnswersAtMostOncePerIntervalAndAtOnceAfterIt)
{
    Zorv_devinfo_t &d = devices_[0];
    Zorv_answers_t a;
    Zorv_answers_init(&a);
    Zorv_answers_set_interval(&a, 400);
    auto ask = [&](const std::string &text) {
        raw_send(flooder_->bus, text);
        Zorv_msg_t msg{};
        do {
            Zorv_msg_release(&msg);
            EXPECT_TRUE(wait_readable(reader_->bus.sfd, 2000));
            Zorv_read_msg(&reader_->bus, &msg);
        } while (msg.source != nullptr && std::string(msg.source) != kFlooder);
        bool handled = Zorv_answer_standard(&sender_->bus, &d, &a, &msg);
        Zorv_msg_release(&msg);
        return handled;
    };
    const std::string at_once = query_text(kFlooder, "[\"" + addrs_[0] + "\"]", "");
    const int64_t start = monotonic_ms();
    ASSERT_TRUE(ask(at_once));
    EXPECT_EQ(a.alive_due, 0) << "a fresh device answers a targeted query at once";
    ASSERT_TRUE(ask(at_once));
    ASSERT_NE(a.alive_due, 0) << "within the interval it is owed";
    const int64_t due_ms = a.alive_due / 1000000;
    EXPECT_GE(due_ms - start, 400 - 1) << "not before the interval has passed";
    // The interval is the device's: a query cannot shorten it.
    ASSERT_TRUE(ask(query_text(kFlooder, "[]", R"({"spreadMs":0})")));
    EXPECT_EQ(a.alive_due / 1000000, due_ms);
    // Sent when due, once; after it, the next query is owed again.
    for (int32_t left = 0; (left = Zorv_answers_send_due(&sender_->bus, &d, &a)) >= 0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
    EXPECT_GE(monotonic_ms() - start, 400 - 1);
    ASSERT_TRUE(ask(at_once));
    EXPECT_NE(a.alive_due, 0) << "the owed answer just went out";
    count_the_bus();
    EXPECT_EQ(alive_heard_, 2u) << "one at once, one when due";
}

} // namespace
