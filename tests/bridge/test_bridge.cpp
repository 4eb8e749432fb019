// SPDX-License-Identifier: MIT
// zorv bridge against a real mosquitto broker: device objects, offline
// devices, sends from the broker and their refusals, signed buses, a broker
// that dies and comes back, hostile payloads, and sites federated through
// the broker without loops.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message_support.hpp"
#include "bridge/federation.hpp"
#include "harness.hpp"
#include "private_bus.hpp"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif
#ifndef ZORV_CORPUS_DIR
#error "ZORV_CORPUS_DIR must name the JSONTestSuite corpus"
#endif
#if !defined(ZORV_VALIDATOR) || !defined(ZORV_SCHEMA_DIR)
#error "ZORV_VALIDATOR and ZORV_SCHEMA_DIR must name the payload validator and the schemas"
#endif

using namespace zorv_test;

namespace {

// AddressSanitizer keeps freed memory in quarantine, so that resident
// memory tells nothing of growth in its builds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

constexpr const char *kGroupA = "239.255.31.1";
constexpr const char *kGroupB = "239.255.31.2";
constexpr const char *kGroupC = "239.255.31.3";
constexpr const char *kBusPort = "7431";
constexpr const char *kBridgeA = "0000b000-0000-4000-8000-00000000000a";
constexpr const char *kBridgeB = "0000b000-0000-4000-8000-00000000000b";
constexpr const char *kBridgeC = "0000b000-0000-4000-8000-00000000000c";
constexpr const char *kDev1 = "0000d000-0000-4000-8000-000000000001";
constexpr const char *kDev2 = "0000d000-0000-4000-8000-000000000002";
constexpr const char *kDev3 = "0000d000-0000-4000-8000-000000000003";
constexpr const char *kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char *kWrongKey =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr const char *kFederationKey =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The 32 bytes of a key in hex.
zorv::Key key_of(const char *hex)
{
    zorv::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
}

bool is_topic(const Received_mqtt &r, const std::string &topic) { return r.topic == topic; }

class BridgeTest : public testing::Test {
protected:
    void SetUp() override
    {
        ZORV_REQUIRE_PRIVATE_BUS();
        broker_ = std::make_unique<Broker>();
        // A skip in SetUp also keeps the test body from running, so the tests may use broker_
        // without checking it.
        if (!broker_->running())
            GTEST_SKIP() << "no broker: " << broker_->reason();
    }

    // Whether a message is the object of the device at topic saying that it
    // is online (v) or not; with described, one that holds its description.
    static std::function<bool(const Received_mqtt &)> object_online(const std::string &topic,
                                                                    bool v, bool described = false)
    {
        // The topic is captured by value because the predicate outlives this call. A missing
        // "online" reads as false in json-c, so with v false and described false an emptied topic
        // matches too; described rules that out, as an empty payload holds no description.
        return [topic, v, described](const Received_mqtt &r) {
            zorv::Json o = parse(r.payload);
            return r.topic == topic && (!described || get(o.get(), "description") != nullptr) &&
                   json_object_get_boolean(get(o.get(), "online")) == v;
        };
    }

    std::unique_ptr<Child> device(const std::string &config, const char *group = kGroupA,
                                  const std::vector<std::string> &extra = {})
    {
        // The counter runs on over all calls, so two devices of one test never share a
        // configuration file, even when they are started from the same text.
        static int n = 0;
        std::string path = scratch_.file("dev" + std::to_string(++n) + ".json", config);
        std::vector<std::string> argv = {ZORV_TOOL, "device", "--config", path,
                                         "--group", group,    "--port",   kBusPort};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv);
    }

    // The extra options come last and add to the fixed ones: a second "--broker" there lengthens
    // the list of brokers, as the failover test uses.
    std::unique_ptr<Child> bridge(const std::string &site, const char *group, const char *as,
                                  const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {ZORV_TOOL, "bridge", "--broker", broker_->address(),
                                         "--site",  site,     "--group",  group,
                                         "--port",  kBusPort, "--as",     as};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv);
    }

    // Waits until a bridge says "online" on its status topic (30 s at
    // most: a bound for a busy machine, where several bridges start at
    // once).
    void wait_online(Client &c, const std::string &site)
    {
        ASSERT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic == "zorv/" + site + "/bridge/status" && r.payload == "online";
            },
            30))
            << "bridge of " << site << " never online";
    }

    static zorv::Json stop_bridge(Child &b) { return stop_bridge_of(b); }

    // The latest device object of addr that c received.
    static zorv::Json device_object(Client &c, const std::string &site, const std::string &addr)
    {
        // Goes through the messages in the order they came and keeps the last, so earlier states
        // of the device are passed over. The handle is empty when nothing came on the topic, and
        // also when the latest payload was the empty one that removes it.
        std::string topic = "zorv/" + site + "/device/" + addr;
        zorv::Json last;
        for (const Received_mqtt &r : c.messages())
            if (r.topic == topic)
                last = parse(r.payload);
        return last;
    }

    // Written once: written again for a second bridge, the file could be
    // read by the first while it is empty.
    std::string key_file(const char *hex) const
    {
        std::string name = std::string("key-") + std::string(hex).substr(0, 4);
        if (access((scratch_.path() + "/" + name).c_str(), F_OK) == 0)
            return scratch_.path() + "/" + name;
        return scratch_.file(name, hex);
    }

    // Members are destroyed in reverse order: the broker goes first and the directory after it.
    // The child processes are locals of the test bodies and have ended by then, so nothing still
    // reads a configuration or key file when it is removed.
    Scratch scratch_;
    std::unique_ptr<Broker> broker_;
};

TEST_F(BridgeTest, DevicesAppearAsRetainedObjectsWithTheirDescriptions)
{
    // The devices are on the bus and have announced themselves before the
    // bridge starts; their next announcement is 30 s away, so the bridge
    // learns of them by asking.
    Listener bus(kGroupA, kBusPort);
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme"));
    auto d2 = device(device_config(kDev2, "light.dimmer", 30, "Lumen"));
    ASSERT_TRUE(announced(bus, {kDev1, kDev2}));
    // Subscribed before the bridge starts, so this client sees the messages that are not retained
    // as well; a later one would miss them.
    Client early(broker_->port(), {"zorv/a/#"});
    auto b = bridge("a", kGroupA, kBridgeA);
    wait_online(early, "a");
    for (const char *addr : {kDev1, kDev2})
        ASSERT_TRUE(early.wait_for(
            [&](const Received_mqtt &r) {
                // "vendorId" stands inside the description, so this waits until the device has
                // answered the bridge's request for it, and not just for the first object that
                // names the address.
                return r.topic == std::string("zorv/a/device/") + addr &&
                       r.payload.find("\"vendorId\"") != std::string::npos;
            },
            10))
            << "no described object of " << addr;

    // A client that comes later gets the objects from the broker: retained.
    Client late(broker_->port(), {"zorv/a/device/+", "zorv/a/bridge/status"});
    ASSERT_TRUE(late.wait_for(
        [](const Received_mqtt &r) { return r.topic == "zorv/a/device/" + std::string(kDev2); },
        5));
    // A broker sets the retained flag only on what it had stored before the subscription; a live
    // copy comes with the flag clear. That is why this is checked on the late client and not on
    // the early one.
    EXPECT_EQ(late.count([](const Received_mqtt &r) {
        return r.topic == "zorv/a/bridge/status" && r.payload == "online" && r.retained;
    }),
              1u);
    zorv::Json o = device_object(late, "a", kDev1);
    ASSERT_TRUE(o);
    EXPECT_EQ(member_string(o.get(), "address"), kDev1);
    EXPECT_EQ(member_string(o.get(), "type"), "sensor.temp");
    // The timeout is twice the alive period: 30 s in the configuration gives 60 here, and the
    // tests with a period of 1 s count on 2 s.
    EXPECT_EQ(json_object_get_int64(get(o.get(), "aliveTimeout")), 60);
    EXPECT_TRUE(json_object_get_boolean(get(o.get(), "online")));
    EXPECT_EQ(json_object_get_int(get(get(o.get(), "sender"), "port")), std::stoi(kBusPort));
    EXPECT_LE(json_object_get_double(get(o.get(), "firstHeard")),
              json_object_get_double(get(o.get(), "lastHeard")));
    // Times are seconds since 1970, and 1.0e9 lies in the year 2001. A clock that counts from the
    // machine's start would need more than thirty years to get there, so the check tells the two
    // apart.
    EXPECT_GT(json_object_get_double(get(o.get(), "firstHeard")), 1.0e9);
    json_object *desc = get(o.get(), "description");
    EXPECT_EQ(member_string(desc, "vendorId"), "Acme");
    EXPECT_EQ(member_string(desc, "productId"), "P-01");
    EXPECT_EQ(member_string(get(o.get(), "description"), "version"), "1.0");
    for (const Received_mqtt &r : late.messages()) {
        if (r.topic.rfind("zorv/a/device/", 0) == 0) {
            EXPECT_TRUE(r.retained) << r.topic;
        }
    }

    // Every message goes to PREFIX/msg/<source>/<msgType>/<action>, not
    // retained, with header, body, sender and site.
    auto alive = early.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/msg/" + std::string(kDev2) + "/notify/alive";
        },
        5);
    // Fatal, because the lines below dereference the message. The same holds for the other waits
    // whose result is used.
    ASSERT_TRUE(alive);
    EXPECT_FALSE(alive->retained);
    zorv::Json m = parse(alive->payload);
    EXPECT_EQ(member_string(m.get(), "site"), "a");
    EXPECT_EQ(member_string(get(m.get(), "header"), "source"), kDev2);
    EXPECT_EQ(member_string(get(m.get(), "header"), "devType"), "light.dimmer");
    EXPECT_EQ(json_object_get_int64(get(get(m.get(), "body"), "timeout")), 60);
    EXPECT_EQ(json_object_get_int(get(get(m.get(), "sender"), "port")), std::stoi(kBusPort));

    // Two devices, though three members answer on this bus: the bridge does not count itself.
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "devices"), 2);
    // The last word of a clean stop: "offline", retained.
    Client after(broker_->port(), {"zorv/a/bridge/status"});
    EXPECT_TRUE(after.wait_for(
        [](const Received_mqtt &r) { return r.payload == "offline" && r.retained; }, 5));
}

TEST_F(BridgeTest, AGoodbyeTurnsTheDeviceOfflineLongBeforeItsTimeout)
{
    // A timeout of 60 s: only the goodbye can take it off within the test.
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme"));
    Client c(broker_->port(), {"zorv/a/device/+"});
    auto b = bridge("a", kGroupA, kBridgeA);
    std::string topic = "zorv/a/device/" + std::string(kDev1);
    ASSERT_TRUE(c.wait_for(object_online(topic, true), 10));
    // stop() lets the device end in its own way and say goodbye. Destroying the Child would kill
    // it without a word, and then its timeout of 60 s would have to run out.
    d1->stop();
    ASSERT_TRUE(c.wait_for(object_online(topic, false), 10)) << "still online after its goodbye";
}

TEST_F(BridgeTest, StoppedDeviceTurnsOfflineWithinItsTimeoutAndIsAskedAgainOnReturn)
{
    std::string config = device_config(kDev1, "sensor.temp", 1, "Acme");
    // Stops without a goodbye, as devices before 0.3 do: its timeout counts.
    auto d1 = device(config, kGroupA, {"--legacy-answers"});
    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/a/device/+"});
    auto b = bridge("a", kGroupA, kBridgeA);
    std::string topic = "zorv/a/device/" + std::string(kDev1);
    auto online_is = [&](bool v) { return object_online(topic, v, true); };
    ASSERT_TRUE(c.wait_for(online_is(true), 10));
    d1->stop();
    double stopped = static_cast<double>(std::time(nullptr));
    // Its alive notifications announced a timeout of 2 s.
    auto gone = c.wait_for(online_is(false), 5);
    ASSERT_TRUE(gone) << "never offline";
    double at = json_object_get_double(get(parse(gone->payload).get(), "lastHeard"));
    EXPECT_LE(at, stopped + 1);

    Client late(broker_->port(), {topic});
    ASSERT_TRUE(late.wait_for([](const Received_mqtt &r) { return r.retained; }, 5));
    EXPECT_FALSE(json_object_get_boolean(get(device_object(late, "a", kDev1).get(), "online")));

    // Back again: online, and its description asked for again.
    auto asked = [&] {
        bus.drain(0.05);
        std::size_t n = 0;
        for (const zorv::Json &m : bus.messages()) {
            json_object *h = get(m.get(), "header");
            json_object *targets = get(h, "targets");
            if (member_string(h, "source") == kBridgeA &&
                member_string(h, "action") == "getDescription" &&
                json_object_array_length(targets) == 1 &&
                std::string(json_object_get_string(json_object_array_get_idx(targets, 0))) == kDev1)
                ++n;
        }
        return n;
    };
    std::size_t before = asked();
    // Asked on appearance; again at an alive notification only while no
    // reply had come.
    EXPECT_GE(before, 1u);
    EXPECT_LE(before, 3u);
    auto again = device(config);
    ASSERT_TRUE(eventually(
        [&] {
            zorv::Json o = device_object(c, "a", kDev1);
            return o && json_object_get_boolean(get(o.get(), "online"));
        },
        5));
    EXPECT_TRUE(eventually([&] { return asked() >= before + 1; }, 5)) << "asked again on return";
    stop_bridge(*b);
}

// Seconds since the epoch, with a fraction.
double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A device of the expiry test: the timeout of its first alive
// notification, and of a second one a second later (0: none).
struct Lifetime {
    int first;
    int again;
};

TEST_F(BridgeTest, ManyDevicesGoOfflineAndAreForgottenAtTheirTimesInTheirOrder)
{
    // Devices whose times interleave with their addresses: some heard once,
    // some heard again a second later with a later time, with an earlier
    // one or with the same timeout. Every time is at least 4 s away, so
    // that the second notifications come in time on a busy machine.
    constexpr Lifetime kKinds[] = {{4, 0}, {8, 0}, {6, 0}, {4, 7}, {8, 3}, {6, 6}};
    constexpr int kDevices = 24;
    constexpr double kForget = 3;
    Client c(broker_->port(), {"zorv/a/device/#", "zorv/a/bridge/status"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--forget", "3"});
    wait_online(c, "a");
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    std::vector<std::string> addrs;
    for (int i = 0; i < kDevices; ++i) {
        char addr[40];
        std::snprintf(addr, sizeof addr, "0000e100-0000-4000-8000-%012d", i);
        addrs.emplace_back(addr);
    }
    // The notifications are stamped with the second of their round, at its
    // start: a device's time runs out its timeout after that stamp.
    time_t start = std::time(nullptr);
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > start; }, 3));
    const time_t round[] = {start + 1, start + 2};
    std::map<std::string, double> runs_out, last_sent;
    for (int r = 0; r < 2; ++r) {
        if (r == 1) {
            ASSERT_TRUE(eventually([&] { return std::time(nullptr) >= round[1]; }, 3));
        }
        for (int i = 0; i < kDevices; ++i) {
            const Lifetime &kind = kKinds[i % std::size(kKinds)];
            int timeout = r == 0 ? kind.first : kind.again;
            if (timeout == 0)
                continue;
            const std::string &a = addrs[static_cast<std::size_t>(i)];
            last_sent[a] = wall_seconds();
            raw_send(raw, raw_alive(a, timeout, round[r]));
            runs_out[a] = static_cast<double>(round[r] + timeout);
        }
    }
    close(raw.sfd);
    // The second round came before any first time ran out.
    ASSERT_LT(wall_seconds(), static_cast<double>(round[0] + 4));

    // When each went offline and was forgotten, as the subscriber saw it.
    std::map<std::string, double> offline_at, forgotten_at;
    std::vector<std::string> offline_order;
    std::size_t looked = 0;
    const std::string prefix = "zorv/a/device/";
    auto look = [&] {
        double now = wall_seconds();
        std::vector<Received_mqtt> got = c.messages();
        for (; looked < got.size(); ++looked) {
            const Received_mqtt &m = got[looked];
            if (m.topic.rfind(prefix, 0) != 0)
                continue;
            std::string rest = m.topic.substr(prefix.size());
            std::string a = rest.substr(0, rest.find('/'));
            if (runs_out.count(a) == 0)
                continue;
            bool availability = rest.size() > a.size();
            if (availability && m.payload == "offline") {
                EXPECT_EQ(offline_at.count(a), 0u) << a << " offline twice";
                offline_at.emplace(a, now);
                offline_order.push_back(a);
            } else if (!availability && m.payload.empty()) {
                forgotten_at.emplace(a, now);
            }
        }
        return forgotten_at.size() == addrs.size();
    };
    ASSERT_TRUE(eventually(look, 30)) << forgotten_at.size() << " of " << kDevices << " forgotten";
    for (const std::string &a : addrs) {
        ASSERT_EQ(offline_at.count(a), 1u) << a << " never offline";
        // Never before its time (the subscriber sees it after the bridge
        // published it), and soon after.
        EXPECT_GE(offline_at[a], runs_out[a]) << a;
        EXPECT_LE(offline_at[a], runs_out[a] + 5) << a;
        // Forgotten --forget after it was last heard, once offline.
        EXPECT_GE(forgotten_at[a], last_sent[a] + kForget) << a;
        EXPECT_GE(forgotten_at[a], offline_at[a]) << a;
        EXPECT_LE(forgotten_at[a], std::max(runs_out[a], last_sent[a] + kForget) + 5) << a;
    }
    // Offline in the order of their times.
    for (std::size_t i = 1; i < offline_order.size(); ++i)
        EXPECT_LE(runs_out[offline_order[i - 1]], runs_out[offline_order[i]])
            << offline_order[i - 1] << " before " << offline_order[i];
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "devicesForgotten"), kDevices);
    EXPECT_EQ(counter(s, "devices"), 0);
}

TEST_F(BridgeTest, SendFromTheBrokerGetsARequestOnTheBusAndItsReplyBack)
{
    Listener bus(kGroupA, kBusPort);
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme"));
    ASSERT_TRUE(announced(bus, {kDev1}));
    Client c(broker_->port(), {"zorv/a/#"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--allow-send"});
    wait_online(c, "a");
    ASSERT_TRUE(c.wait_for(
        [](const Received_mqtt &r) { return r.topic == "zorv/a/device/" + std::string(kDev1); },
        10));
    // No such reply before the send, so the one that comes later can only be the answer to it.
    std::size_t replies_before = c.count([](const Received_mqtt &r) {
        return r.topic == "zorv/a/msg/" + std::string(kDev1) + "/reply/getBusConfig";
    });
    EXPECT_EQ(replies_before, 0u);

    // An independent MQTT client sends the payload, so the path is tried without the test's own
    // Client on the publishing side.
    Child pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
               "-t", "zorv/a/send", "-m",
               std::string(R"({"msgType":"request","action":"getBusConfig","targets":[")") + kDev1 +
                   R"("],"body":{"why":"test"}})"});
    auto reply = c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/msg/" + std::string(kDev1) + "/reply/getBusConfig";
        },
        10);
    ASSERT_TRUE(reply) << b->err();
    zorv::Json m = parse(reply->payload);
    json_object *targets = get(get(m.get(), "header"), "targets");
    ASSERT_EQ(json_object_array_length(targets), 1u);
    // The bridge sends the request under its own address, so the device addresses its reply to the
    // bridge. The reply then goes to the broker like any other message of the bus.
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(targets, 0)), kBridgeA);
    EXPECT_EQ(member_string(get(m.get(), "body"), "busAddr"), kGroupA);

    bus.drain(0.3);
    EXPECT_EQ(bus.count("request", "getBusConfig", kBridgeA), 1u);
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "sent"), 1);
    EXPECT_EQ(counter(s, "sendRefused"), 0);
}

// One payload for the send topic and a piece of the reason that the bridge has to report for it.
struct BadSend {
    const char *name;
    std::string payload;
    const char *reason; // the reported reason holds this
};

TEST_F(BridgeTest, BadSendPayloadsSendNothingAndReportTheirReason)
{
    // Every reason is a row of the payload's own table (test_payloads.cpp);
    // here two of them end to end: a text that is no JSON, and one too
    // large for the bridge that the broker still carries.
    std::string big =
        R"({"msgType":"notify","action":"probe","body":{"x":")" + std::string(20000, 'a') + "\"}}";
    const BadSend cases[] = {
        {"not JSON", "probe", "not JSON"},
        {"huge", big, "more than 16384"},
    };
    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/a/bridge/#"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--allow-send"});
    wait_online(c, "a");
    for (const BadSend &k : cases) {
        std::size_t before =
            c.count([](const Received_mqtt &r) { return is_topic(r, "zorv/a/bridge/error"); });
        c.publish("zorv/a/send", k.payload);
        auto err = c.wait_for(
            [&](const Received_mqtt &r) {
                return is_topic(r, "zorv/a/bridge/error") && c.count([](const Received_mqtt &x) {
                    return is_topic(x, "zorv/a/bridge/error");
                }) > before;
            },
            5);
        ASSERT_TRUE(err) << k.name << ": no error reported";
        std::string last = c.messages().back().payload;
        for (const Received_mqtt &r : c.messages())
            if (is_topic(r, "zorv/a/bridge/error"))
                last = r.payload;
        EXPECT_NE(last.find(k.reason), std::string::npos) << k.name << ": " << last;
    }
    // A good one after them all gets through: the listener would have seen
    // any of the bad ones.
    c.publish("zorv/a/send", R"({"msgType":"notify","action":"probe"})");
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain(0.05);
            return bus.count("notify", "probe") > 0;
        },
        5));
    bus.drain(0.2);
    EXPECT_EQ(bus.count("notify", "probe"), 1u);
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "sendRefused"), static_cast<int64_t>(std::size(cases)));
    EXPECT_EQ(counter(s, "sent"), 1);
    // Each refusal is logged too.
    std::string err = "";
    EXPECT_NE(b->err().find("refused a payload on zorv/a/send"), std::string::npos);
}

TEST_F(BridgeTest, WithoutAllowSendNothingIsSent)
{
    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/+/bridge/#"});
    // The open bridge is the control: its probe on the bus proves that the payload is good and the
    // listener hears it, so silence from the closed one means something.
    auto open = bridge("open", kGroupA, kBridgeA, {"--allow-send"});
    auto closed = bridge("closed", kGroupA, kBridgeB);
    wait_online(c, "open");
    wait_online(c, "closed");
    // The same payload to both: only the bridge that allows it sends.
    const char *payload = R"({"msgType":"notify","action":"probe"})";
    // The closed bridge gets the payload first, and the bus is read for another half second after
    // the open one has sent, which leaves a late probe of the closed bridge time to show.
    c.publish("zorv/closed/send", payload);
    c.publish("zorv/open/send", payload);
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain(0.05);
            return bus.count("notify", "probe", kBridgeA) > 0;
        },
        5));
    bus.drain(0.5);
    EXPECT_EQ(bus.count("notify", "probe", kBridgeB), 0u);
    // Counted over all sources too, so a probe under some other address would also be noticed.
    EXPECT_EQ(bus.count("notify", "probe"), 1u);
    // The bridge that does not send says so, once, on its error topic and
    // in its log.
    auto said = c.wait_for(
        [](const Received_mqtt &r) { return is_topic(r, "zorv/closed/bridge/error"); }, 5);
    ASSERT_TRUE(said);
    EXPECT_NE(said->payload.find("without --allow-send"), std::string::npos) << said->payload;
    EXPECT_EQ(
        c.count([](const Received_mqtt &r) { return is_topic(r, "zorv/closed/bridge/error"); }),
        1u);
    zorv::Json closed_summary = stop_bridge(*closed);
    EXPECT_EQ(counter(closed_summary, "sent"), 0);
    EXPECT_EQ(counter(closed_summary, "sendRefused"), 1);
    EXPECT_NE(closed->err().find("without --allow-send"), std::string::npos) << closed->err();
    EXPECT_EQ(counter(stop_bridge(*open), "sent"), 1);
    EXPECT_EQ(c.count([](const Received_mqtt &r) { return is_topic(r, "zorv/open/bridge/error"); }),
              0u);
}

TEST_F(BridgeTest, SignedBusWrongKeyDeviceNeverReachesTheBroker)
{
    std::string good_key = key_file(kKey);
    std::string bad_key = key_file(kWrongKey);
    // Begins with a comma because device_config appends it after the last member. The device then
    // signs what it sends and takes nothing unsigned.
    const std::string signed_only =
        R"(,"enabledCiphers":["hmac-sha256"],"sendCipher":"hmac-sha256")";
    Client c(broker_->port(), {"zorv/a/#"});
    // Signed by default with a key: it sends and accepts only hmac-sha256.
    auto b = bridge("a", kGroupA, kBridgeA, {"--key-file", good_key, "--verbose", "--allow-send"});
    wait_online(c, "a");
    auto good = device(device_config(kDev1, "sensor.temp", 1, "Acme", signed_only), kGroupA,
                       {"--key-file", good_key});
    auto bad = device(device_config(kDev2, "sensor.temp", 1, "Evil", signed_only), kGroupA,
                      {"--key-file", bad_key});
    ASSERT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) &&
                   r.payload.find("\"vendorId\":\"Acme\"") != std::string::npos;
        },
        10));
    // The device takes only signed requests: the bridge's description
    // request was signed, and so is what the broker has it send.
    c.publish("zorv/a/send",
              std::string(R"({"msgType":"request","action":"getCiphers","targets":[")") + kDev1 +
                  "\"]}");
    EXPECT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/msg/" + std::string(kDev1) + "/reply/getCiphers";
        },
        5));
    // Both announce every second; a few rounds of the wrong one.
    eventually([] { return false; }, 2.5);
    // The topic and the payload are both searched, since the refused address could also leak
    // through a report or another topic of the bridge.
    EXPECT_EQ(c.count([](const Received_mqtt &r) {
        return r.topic.find(kDev2) != std::string::npos ||
               r.payload.find(kDev2) != std::string::npos;
    }),
              0u);
    zorv::Json s = stop_bridge(*b);
    // The device with the wrong key announces itself at its start and then every second, so the
    // wait of 2.5 s alone covers about three refusals; more do no harm.
    EXPECT_GE(counter(s, "busRefused"), 3);
    EXPECT_EQ(counter(s, "devices"), 1);
    // With --verbose it says why.
    EXPECT_NE(b->err().find("refused a datagram from "), std::string::npos) << b->err();
    EXPECT_NE(b->err().find("bad signature"), std::string::npos) << b->err();
}

TEST_F(BridgeTest, KilledBridgeIsOfflineByItsLastWill)
{
    // The broker speaks MQTT 5: it holds the will back for the delay, and
    // publishes it once the delay passed without the bridge coming back.
    constexpr double kDelay = 2;
    Client c(broker_->port(), {"zorv/a/bridge/status"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--will-delay", "2"});
    wait_online(c, "a");
    auto killed = std::chrono::steady_clock::now();
    b.reset(); // SIGKILL: no word of its own
    EXPECT_TRUE(
        c.wait_for([](const Received_mqtt &r) { return r.payload == "offline"; }, kDelay + 5));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(),
              kDelay - 0.5);
    Client late(broker_->port(), {"zorv/a/bridge/status"});
    EXPECT_TRUE(late.wait_for(
        [](const Received_mqtt &r) { return r.payload == "offline" && r.retained; }, 5));
}

TEST_F(BridgeTest, BrokerKilledAndRestartedTheBridgeReconnectsAndRepublishes)
{
    auto d1 = device(device_config(kDev1, "sensor.temp", 1, "Acme"));
    auto b = bridge("a", kGroupA, kBridgeA, {"--queue", "100"});
    {
        Client c(broker_->port(), {"zorv/a/device/+"});
        ASSERT_TRUE(c.wait_for(
            [](const Received_mqtt &r) { return r.payload.find("Acme") != std::string::npos; },
            10));
    }
    long rss_before = b->rss_kib();
    broker_->kill_hard();
    // While the broker is away the bus goes on: a burst far beyond the
    // queue, from one source, so that the drops are counted.
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    std::vector<std::string> burst;
    for (int i = 0; i < 3000; ++i)
        burst.push_back(
            R"({"header":{"version":"0.4","source":")" + std::string(kDev3) +
            R"(","targets":[],"devType":"test.burst","msgType":"notify","action":"burst","cipher":"none","signature":"","timestamp":)" +
            std::to_string(std::time(nullptr)) + R"(},"body":{"n":)" + std::to_string(i) + "}}");
    EXPECT_TRUE(send_paced(raw, burst, 100, b->pid())) << "the bridge read the whole burst";
    close(raw.sfd);
    ASSERT_TRUE(b->alive()) << b->err();
    ASSERT_TRUE(broker_->restart()) << broker_->reason();
    // A fresh broker holds nothing: what a client now gets retained, the
    // bridge published again after it reconnected.
    Client c(broker_->port(), {"zorv/a/#"});
    ASSERT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) &&
                   r.payload.find("Acme") != std::string::npos;
        },
        15))
        << b->err();
    Client late(broker_->port(), {"zorv/a/bridge/status", "zorv/a/device/+"});
    ASSERT_TRUE(late.wait_for(
        [](const Received_mqtt &r) { return r.topic == "zorv/a/device/" + std::string(kDev3); },
        5));
    EXPECT_EQ(late.count([](const Received_mqtt &r) {
        return r.topic == "zorv/a/bridge/status" && r.payload == "online" && r.retained;
    }),
              1u);
    // Messages again, and only the last of the queue's worth of the burst.
    EXPECT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/msg/" + std::string(kDev1) + "/notify/alive";
        },
        5));
    long rss_after = b->rss_kib();
    if (kMeasuresMemory) {
        EXPECT_LT(rss_after - rss_before, 8 * 1024)
            << "KiB before " << rss_before << ", after " << rss_after;
    }
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "connects"), 2);
    // The queue overflowed, and every message accepted on the bus was
    // published, is still queued or was counted as dropped: none vanished
    // uncounted (what a full socket buffer loses never reached the bridge).
    EXPECT_GT(counter(s, "queueDropped"), 0);
    EXPECT_LE(counter(s, "queued"), 100);
    EXPECT_EQ(counter(s, "busDatagrams") - counter(s, "busRefused") - counter(s, "ownSkipped"),
              counter(s, "published") + counter(s, "queued") + counter(s, "queueDropped") +
                  counter(s, "unsafeTopic"))
        << s.dump();
    EXPECT_NE(b->err().find("broker connection lost"), std::string::npos) << b->err();
    // The drops are said, not only counted.
    EXPECT_NE(b->err().find("the queue is full (100 messages"), std::string::npos) << b->err();
}

TEST_F(BridgeTest, GoesToTheNextBrokerWhenItsBrokerDiesAndRepublishes)
{
    Broker second;
    if (!second.running())
        GTEST_SKIP() << "no second broker: " << second.reason();
    auto d1 = device(device_config(kDev1, "sensor.temp", 1, "Acme"));
    // The list: the first broker, then a repeated option of a URL and a
    // comma list.
    auto b = bridge("a", kGroupA, kBridgeA,
                    {"--broker", "mqtt://" + broker_->address() + "/," + second.address()});
    {
        Client c(broker_->port(), {"zorv/a/device/+"});
        ASSERT_TRUE(c.wait_for(
            [](const Received_mqtt &r) { return r.payload.find("Acme") != std::string::npos; }, 10))
            << b->err();
    }
    broker_->kill_hard();
    // The second broker gets the status, the device object and the
    // heartbeat, with nothing retained there before; a client that comes
    // once they are there gets them retained.
    {
        // This client only waits until the device object has arrived and then goes. The next one
        // subscribes afterwards, so what it gets of these topics comes from the broker's store.
        Client c(second.port(), {"zorv/a/#"});
        ASSERT_TRUE(c.wait_for(
            [](const Received_mqtt &r) { return r.topic == "zorv/a/device/" + std::string(kDev1); },
            10))
            << b->err();
    }
    Client c(second.port(), {"zorv/a/#"});
    for (const char *what : {"bridge/status", "bridge/heartbeat", "device/"})
        EXPECT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                // "device/" is a prefix and fits the object as well as its availability. Ruling
                // out "offline" keeps a last will or a parting word from passing as a sign of
                // life.
                return r.topic.rfind(std::string("zorv/a/") + what, 0) == 0 && r.retained &&
                       r.payload != "offline";
            },
            5))
            << what << "\n"
            << b->err();
    // The log names both brokers.
    EXPECT_NE(b->err().find("broker connection lost: " + broker_->address()), std::string::npos)
        << b->err();
    EXPECT_NE(b->err().find("connected to the broker " + second.address()), std::string::npos)
        << b->err();
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "connects"), 2);
    // A lower bound, because the first broker stands in the list twice and the way to the second
    // may take more than one step.
    EXPECT_GE(counter(s, "failovers"), 1);
    // Its last word on the broker it ended on: the device and the bridge
    // offline.
    Client after(second.port(), {"zorv/a/bridge/status", "zorv/a/device/+/availability"});
    EXPECT_TRUE(after.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/bridge/status" && r.payload == "offline" && r.retained;
        },
        5));
    EXPECT_TRUE(after.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) + "/availability" &&
                   r.payload == "offline" && r.retained;
        },
        5));
}

struct BadOption {
    const char *name;
    std::vector<std::string> args;
    const char *says; // the error line holds this
};

TEST(BridgeOptions, BadBrokersAndKeepAlivesAreRefusedAtStart)
{
    const BadOption cases[] = {
        {"scheme", {"--broker", "ws://127.0.0.1:80"}, "unknown scheme \"ws://\""},
        {"user in URL", {"--broker", "mqtt://me@127.0.0.1"}, "--user"},
        {"path in URL", {"--broker", "mqtt://127.0.0.1:1883/x"}, "only mqtt[s]://HOST[:PORT]"},
        {"empty in list", {"--broker", "127.0.0.1,,127.0.0.2"}, "an empty broker"},
        {"port", {"--broker", "127.0.0.1:70000"}, "the port must be 1 to 65535"},
        {"no host", {"--broker", "mqtts://:8883"}, "no host"},
        {"keepalive", {"--keepalive", "2"}, "--keepalive"},
        {"will delay", {"--will-delay", "-1"}, "--will-delay"},
        {"federate without a key", {"--federate"}, "--federate needs --federation-key-file"},
        {"unsigned without federate",
         {"--federate-unsigned"},
         "--federate-unsigned goes with --federate"},
    };
    for (const BadOption &k : cases) {
        std::vector<std::string> argv = {ZORV_TOOL, "bridge", "--group",
                                         kGroupA,   "--port", kBusPort};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        Child c(argv);
        EXPECT_EQ(c.wait(10), 2) << k.name;
        std::string err = c.err();
        EXPECT_NE(err.find(k.says), std::string::npos) << k.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << k.name << ": " << err;
    }
}

// How the bridge's stderr is set up, and whether its lines carry a time.
struct Stamping {
    const char *name;
    const char *journal_stream; // what the shell sets JOURNAL_STREAM to; nullptr: unset
    bool stamped;
};

TEST(BridgeLog, LinesAreStampedUnlessStderrIsTheJournal)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    const Stamping cases[] = {
        {"off the journal", nullptr, true},
        // systemd names the journal's stream by its device and inode.
        {"under the journal", "$(stat -L -c %d:%i /proc/self/fd/2)", false},
        // Inherited from a parent whose stderr was the journal, while this
        // stderr goes elsewhere: the journal does not stamp these lines.
        {"a stream inherited", "1:1", true},
    };
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z zorv bridge: .+)");
    const std::regex plain(R"(zorv bridge: .+)");
    for (const Stamping &k : cases) {
        // No broker listens on port 1: the bridge says so at once, and
        // again as it stops.
        std::string set = k.journal_stream == nullptr
                              ? std::string("unset JOURNAL_STREAM; ")
                              : std::string("JOURNAL_STREAM=") + k.journal_stream + " ";
        Child b({"/bin/sh", "-c",
                 set + "exec \"$0\" bridge --broker 127.0.0.1:1 --site log --group " + kGroupA +
                     " --port " + kBusPort + " --as " + kBridgeA,
                 ZORV_TOOL});
        ASSERT_TRUE(eventually(
            [&] { return b.err().find("broker connection lost") != std::string::npos; }, 10))
            << k.name << ": " << b.err();
        stop_bridge_of(b);
        std::istringstream lines(b.err());
        int n = 0;
        for (std::string line; std::getline(lines, line); ++n)
            EXPECT_TRUE(std::regex_match(line, k.stamped ? stamped : plain))
                << k.name << ": " << line;
        EXPECT_GE(n, 2) << k.name << ": " << b.err();
    }
}

TEST_F(BridgeTest, AFullTableMakesRoomFromTheDeviceGoneLongest)
{
    const char *made_up[] = {"0000f000-0000-4000-8000-000000000001",
                             "0000f000-0000-4000-8000-000000000002"};
    Client c(broker_->port(), {"zorv/a/#"});
    // Room for two devices, so the third to appear finds the table full.
    auto b = bridge("a", kGroupA, kBridgeA, {"--max-devices", "2"});
    wait_online(c, "a");
    // Two sources fill the table and go quiet; the first is the oldest.
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    for (const char *m : made_up) {
        raw_send(raw, raw_alive(m, 1));
        // The pause of 100 ms sets the two apart in time, so that made_up[0] is clearly the one
        // gone longest.
        usleep(100000);
    }
    close(raw.sfd);
    // Both have to be offline before the real device starts, since the room is taken from a device
    // that is gone.
    for (const char *m : made_up)
        ASSERT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic == "zorv/a/device/" + std::string(m) + "/availability" &&
                       r.payload == "offline";
            },
            5))
            << m;
    // A real device gets its object; the source gone longest left the table
    // and the broker.
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme"));
    EXPECT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) &&
                   r.payload.find("Acme") != std::string::npos;
        },
        10));
    // The empty suffix stands for the object itself. An empty retained message makes the broker
    // delete what it holds on the topic, so these two payloads mean that the device has left the
    // broker.
    for (const char *topic : {"", "/availability"})
        EXPECT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic == "zorv/a/device/" + std::string(made_up[0]) + topic &&
                       r.payload.empty();
            },
            5))
            << topic;
    // The younger source keeps its place: one new device costs one old entry and not more.
    EXPECT_EQ(c.count([&](const Received_mqtt &r) {
        return r.topic.find(made_up[1]) != std::string::npos && r.payload.empty();
    }),
              0u);
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "devicesEvicted"), 1);
    EXPECT_EQ(counter(s, "devicesDropped"), 0);
    // Still two: made_up[1] and kDev1, which took the place of made_up[0].
    EXPECT_EQ(counter(s, "devices"), 2);
}

// A burst of made-up sources that announce once with a timeout of ten years
// and fall silent fills the table; real devices that come later still get
// their objects, each taking the place of the source heard longest ago,
// and never each other's.
TEST_F(BridgeTest, MadeUpSourcesClaimingYearsNeverLockARealDeviceOut)
{
    constexpr int kTable = 20;
    Client c(broker_->port(), {"zorv/a/device/+", "zorv/a/bridge/status"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--max-devices", std::to_string(kTable)});
    wait_online(c, "a");
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    std::vector<std::string> made_up;
    for (int i = 0; i < kTable; ++i) {
        char addr[40];
        std::snprintf(addr, sizeof addr, "0000f000-0000-4000-8000-%012d", i);
        made_up.emplace_back(addr);
        raw_send(raw, raw_alive(addr, 315360000));
        usleep(20000); // in order of time, the first heard longest ago
    }
    close(raw.sfd);
    ASSERT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) { return r.topic == "zorv/a/device/" + made_up.back(); }, 10));
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme"));
    auto d2 = device(device_config(kDev2, "sensor.temp", 30, "Acme"));
    for (const char *real : {kDev1, kDev2})
        EXPECT_TRUE(c.wait_for(object_online("zorv/a/device/" + std::string(real), true, true), 10))
            << real;
    // The two made-up sources heard first gave way, their topics emptied.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic == "zorv/a/device/" + made_up[static_cast<std::size_t>(i)] &&
                       r.payload.empty();
            },
            5))
            << made_up[static_cast<std::size_t>(i)];
    for (const char *real : {kDev1, kDev2})
        EXPECT_EQ(c.count([&](const Received_mqtt &r) {
            return r.topic.find(real) != std::string::npos && r.payload.empty();
        }),
                  0u)
            << real;
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "devicesEvicted"), 2);
    EXPECT_EQ(counter(s, "devicesDropped"), 0);
    EXPECT_EQ(counter(s, "devices"), kTable);
}

// 1,000 signed devices announcing within a fifth of a second:
// the bridge tracks every one and refuses none (with the guard of 0.2,
// whose 256 messages served the whole bus, it refused about 745).
TEST_F(BridgeTest, AThousandSignedDevicesAnnouncingAtOnceAreAllTracked)
{
    Client c(broker_->port(), {"zorv/a/bridge/#"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--key-file", key_file(kKey)});
    wait_online(c, "a");
    unsigned char key[32];
    for (std::size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(std::string(kKey + 2 * i, 2), nullptr, 16));
    const std::string stamp = std::to_string(std::time(nullptr));
    std::vector<std::string> datagrams;
    for (int d = 0; d < 1000; ++d) {
        char addr[Zorv_ADDR_LEN + 1];
        std::snprintf(addr, sizeof addr, "0000a000-0000-4000-8000-%012d", d);
        datagrams.push_back(signed_text(
            R"({"header":{"version":"0.4","source":")" + std::string(addr) +
                R"(","targets":[],"devType":"test.fleet","msgType":"notify","action":"alive",)"
                R"("cipher":"hmac-sha256","signature":")",
            R"(","timestamp":)" + stamp + R"(},"body":{"timeout":600}})", key));
    }
    // Within a fifth of a second, as a fleet powered on at once; the
    // bridge's receive queue (8 MiB) holds them all.
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(200000 * i / 1000));
        raw_send(raw, datagrams[i]);
    }
    close(raw.sfd);
    EXPECT_TRUE(eventually([&] { return read_all(b->pid()); }, 30)) << "the bridge read them";
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "devices"), 1000);
    EXPECT_EQ(counter(s, "busRefused"), 0);
}

// A flood of is-alive queries that each ask for an answer at once: the
// bridge, a device of the bus too, answers at most once a second, not once
// per query (before, 200 queries brought 200 answers).
TEST_F(BridgeTest, AFloodOfQueriesGetsTheBridgesAnswerAtMostOnceASecond)
{
    Client c(broker_->port(), {"zorv/a/bridge/#"});
    auto b = bridge("a", kGroupA, kBridgeA);
    wait_online(c, "a");
    Listener bus(kGroupA, kBusPort);
    int room = 8 << 20;
    if (setsockopt(bus.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(bus.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    const std::string query =
        R"({"header":{"version":"0.4","source":"0000f100-0000-4000-8000-000000000001",)"
        R"("targets":[],"devType":"test.asker","msgType":"request","action":"isAlive",)"
        R"("cipher":"none","signature":"","timestamp":)" +
        std::to_string(std::time(nullptr)) + R"(},"body":{"spreadMs":0}})";
    for (int i = 0; i < 200; ++i)
        raw_send(raw, query);
    close(raw.sfd);
    // The answer at once, and the one owed to the queries after it.
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain(0.05);
            return bus.count("notify", "alive", kBridgeA) >= 1;
        },
        10));
    bus.drain(2.5);
    EXPECT_LE(bus.count("notify", "alive", kBridgeA), 3u);
    stop_bridge(*b);
}

TEST_F(BridgeTest, MessagesOfEverySizeReachTheSubscriberWhole)
{
    // Sizes whose MQTT remaining length takes one, two and three bytes.
    const std::size_t sizes[] = {1, 100, 20000, 60000};
    Client c(broker_->port(), {"zorv/a/msg/+/notify/+"});
    auto b = bridge("a", kGroupA, kBridgeA);
    // A client of its own for the status, so that the first one receives nothing but the messages
    // under test.
    Client status(broker_->port(), {"zorv/a/bridge/status"});
    wait_online(status, "a");
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    // The size is part of the action and so of the topic, which lets each message be found again
    // whatever order they arrive in.
    for (std::size_t n : sizes)
        raw_send(raw, raw_notify(kDev3, "size" + std::to_string(n),
                                 R"({"s":")" + std::string(n, 'x') + "\"}"));
    close(raw.sfd);
    for (std::size_t n : sizes) {
        auto got = c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic ==
                       "zorv/a/msg/" + std::string(kDev3) + "/notify/size" + std::to_string(n);
            },
            10);
        ASSERT_TRUE(got) << n;
        zorv::Json m = parse(got->payload);
        ASSERT_TRUE(m) << n;
        // The length is measured after parsing, so a cut message fails at the parse and a
        // shortened text fails here.
        EXPECT_EQ(member_string(get(m.get(), "body"), "s").size(), n);
    }
    zorv::Json s = stop_bridge(*b);
    // The counter covers messages carried from the bus: the bridge's own status and the device
    // object are not in it, or the number would be above four.
    EXPECT_EQ(counter(s, "published"), static_cast<int64_t>(std::size(sizes)));
}

TEST_F(BridgeTest, TheQueueIsBoundedInBytes)
{
    // No broker where the bridge looks: everything queues.
    auto b = std::make_unique<Child>(std::vector<std::string>{
        ZORV_TOOL, "bridge", "--broker", "127.0.0.1:1", "--site", "a", "--group", kGroupA, "--port",
        kBusPort, "--as", kBridgeA, "--queue-bytes", "200000"});
    ASSERT_TRUE(eventually(
        [&] { return b->err().find("broker connection lost") != std::string::npos; }, 10));
    // Control bytes each written \u00XX: 6 bytes of text for one of data.
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    std::string controls;
    for (int i = 0; i < 2000; ++i)
        controls += "\\u0001";
    constexpr int kSent = 200;
    std::vector<std::string> burst(kSent,
                                   raw_notify(kDev3, "burst", R"({"c":")" + controls + "\"}"));
    EXPECT_TRUE(send_paced(raw, burst, 5, b->pid())) << "the bridge read every datagram";
    close(raw.sfd);
    zorv::Json s = stop_bridge(*b);
    EXPECT_LE(counter(s, "queuedBytes"), 200000);
    EXPECT_GT(counter(s, "queuedBytes"), 100000);
    EXPECT_GT(counter(s, "queueDropped"), kSent / 2);
    EXPECT_EQ(counter(s, "queued") + counter(s, "queueDropped"),
              counter(s, "busDatagrams") - counter(s, "busRefused") - counter(s, "ownSkipped"))
        << s.dump();
}

// A broker that stops reading while it holds the session, and a flood from
// one source of description replies, each new, each large: the message
// publishes queue, the device object and its Home Assistant entries change
// with every one. The bridge's resident memory stays within --queue-bytes
// and a constant (docs/bridge.md states it), and once the broker goes on,
// the device's last description reaches it.
TEST_F(BridgeTest, AStalledBrokerHoldsTheBridgeWithinItsQueueBytes)
{
    constexpr std::size_t kQueueBytes = std::size_t{8} << 20;
    constexpr long kMarginKib = 16L * 1024; // the stated constant
    constexpr int kReplies = 1500;          // 45 MB of bodies
    constexpr std::size_t kPad = 30000;
    Client status(broker_->port(), {"zorv/a/bridge/status"});
    auto b = bridge(
        "a", kGroupA, kBridgeA,
        {"--queue-bytes", std::to_string(kQueueBytes), "--keepalive", "120", "--homeassistant"});
    wait_online(status, "a");
    Zorv_businfo_t raw = join_or_fail(kGroupA, kBusPort);
    auto reply = [&](int i) {
        return R"({"header":{"version":"0.4","source":")" + std::string(kDev3) +
               R"(","targets":[],"devType":"test.flood","msgType":"reply","action":"getDescription","cipher":"none","signature":"","timestamp":)" +
               std::to_string(std::time(nullptr)) +
               R"(},"body":{"vendorId":"Acme","productId":"p)" + std::to_string(i) +
               R"(","pad":")" + std::string(kPad, static_cast<char>('a' + i % 26)) + "\"}}";
    };
    // The same path once, so that what the flood adds is measured; every
    // batch waited for until the bridge read it, so that no socket buffer
    // drops any.
    std::vector<std::string> warm, flood;
    for (int i = 0; i < 20; ++i)
        warm.push_back(reply(i));
    for (int i = 0; i < kReplies; ++i)
        flood.push_back(reply(i));
    ASSERT_TRUE(send_paced(raw, warm, 4, b->pid()));
    long before = b->rss_kib();
    broker_->pause();
    ASSERT_TRUE(send_paced(raw, flood, 4, b->pid())) << "the bridge read every datagram";
    long peak = b->peak_rss_kib();
    long now = b->rss_kib();
    broker_->resume();
    close(raw.sfd);
    std::printf("bridge resident: %ld KiB before the flood, %ld after, peak %ld (queue %zu KiB)\n",
                before, now, peak, kQueueBytes >> 10);
    if (kMeasuresMemory) {
        EXPECT_LT(peak - before, static_cast<long>(kQueueBytes >> 10) + kMarginKib)
            << "KiB before " << before << ", peak " << peak;
    }
    // The broker goes on: the device's object holds the last description.
    Client c(broker_->port(), {"zorv/a/device/+"});
    std::string last = "\"productId\":\"p" + std::to_string(kReplies - 1) + "\"";
    EXPECT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev3) &&
                   r.payload.find(last) != std::string::npos;
        },
        20))
        << b->err();
    zorv::Json s = stop_bridge(*b);
    EXPECT_GT(counter(s, "queueDropped"), 0);
}

TEST_F(BridgeTest, AnUnsignedDeviceOnAMixedBusIsAskedUnsignedAndOnce)
{
    std::string key = key_file(kKey);
    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/a/device/+"});
    // The bridge has a key and takes both kinds of message. By default it would sign, and this
    // device takes only unsigned requests, so a description can come only if the bridge follows
    // the cipher it heard from the device.
    auto b = bridge("a", kGroupA, kBridgeA, {"--key-file", key, "--accept", "none,hmac-sha256"});
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme",
                                   R"(,"enabledCiphers":["none"],"sendCipher":"none")"));
    auto described = c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) &&
                   r.payload.find("\"vendorId\":\"Acme\"") != std::string::npos;
        },
        10);
    ASSERT_TRUE(described) << b->err();
    // A second request would come shortly after the first, so the bus is read for another second
    // before counting.
    bus.drain(1.0);
    std::size_t asked = 0;
    for (const zorv::Json &m : bus.messages()) {
        json_object *h = get(m.get(), "header");
        if (member_string(h, "source") == kBridgeA &&
            member_string(h, "action") == "getDescription") {
            ++asked;
            EXPECT_EQ(member_string(h, "cipher"), "none");
        }
    }
    // Its announcement and its answer to the bridge's query came together:
    // asked once all the same.
    EXPECT_EQ(asked, 1u);
    stop_bridge(*b);
}

TEST_F(BridgeTest, HomeAssistantSeesEachDeviceThroughTheBridgeAndForgetsTheGoneOnes)
{
    // The address with the prefix "zorv_" names the device for Home Assistant. It appears in the
    // topics, as the device's identifier and, for the bridge, in via_device, and all of them must
    // agree or the entities would not join up.
    const std::string node = "zorv_" + std::string(kDev1);
    const std::string conn = "homeassistant/binary_sensor/" + node + "/connectivity/config";
    const std::string seen = "homeassistant/sensor/" + node + "/last_heard/config";
    Client c(broker_->port(), {"homeassistant/#", "zorv/a/device/#"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--homeassistant", "--forget", "2"});
    auto d1 = device(device_config(kDev1, "sensor.temp", 1, "Acme"));
    auto described = c.wait_for(
        [&](const Received_mqtt &r) {
            // The configuration may first come without the maker's name, before the description is
            // there, so this waits for one that has it.
            return r.topic == conn && r.payload.find("\"Acme\"") != std::string::npos;
        },
        10);
    ASSERT_TRUE(described) << b->err();
    zorv::Json cfg = parse(described->payload);
    json_object *dev = get(cfg.get(), "device");
    EXPECT_EQ(member_string(dev, "manufacturer"), "Acme");
    EXPECT_EQ(member_string(dev, "model"), "P-01");
    EXPECT_EQ(member_string(dev, "sw_version"), "1.0");
    EXPECT_EQ(member_string(dev, "via_device"), "zorv_" + std::string(kBridgeA));
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(get(dev, "identifiers"), 0)),
                 node.c_str());
    EXPECT_EQ(member_string(cfg.get(), "device_class"), "connectivity");
    // The device's availability is the value of this sensor and not its own availability, which
    // follows the bridge below. So a device that is gone shows as disconnected, and the sensor is
    // unavailable only when the bridge is away and nobody knows.
    EXPECT_EQ(member_string(cfg.get(), "state_topic"),
              "zorv/a/device/" + std::string(kDev1) + "/availability");
    EXPECT_EQ(member_string(json_object_array_get_idx(get(cfg.get(), "availability"), 0), "topic"),
              "zorv/a/bridge/status");
    // The time it was last heard: available while the bridge and the device
    // both are.
    auto last = c.wait_for([&](const Received_mqtt &r) { return r.topic == seen; }, 5);
    ASSERT_TRUE(last);
    zorv::Json lc = parse(last->payload);
    // With "all", both listed topics must say that they are available; one of them offline is
    // enough to make the entity unavailable.
    EXPECT_EQ(member_string(lc.get(), "availability_mode"), "all");
    EXPECT_EQ(json_object_array_length(get(lc.get(), "availability")), 2u);
    EXPECT_EQ(member_string(lc.get(), "value_template"), "{{ value_json.lastHeardUtc }}");
    // The bridge has its own entry, which via_device names.
    EXPECT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "homeassistant/binary_sensor/zorv_" + std::string(kBridgeA) +
                                  "/connectivity/config";
        },
        5));

    // Home Assistant's birth message: every configuration again, once.
    auto configs_of = [&] {
        return c.count([&](const Received_mqtt &r) { return r.topic == conn; });
    };
    // The configuration has been published already, so the reaction to the birth message shows
    // only as a higher count.
    std::size_t before = configs_of();
    c.publish("homeassistant/status", "online");
    EXPECT_TRUE(eventually([&] { return configs_of() > before; }, 10));

    // Gone (2 s alive timeout), then forgotten 2 s later: every topic of it
    // emptied.
    d1->stop();
    // Four topics belong to the device: two configurations, its object and its availability. One
    // left behind would come back as a ghost to each new subscriber.
    for (const std::string &topic : {conn, seen, "zorv/a/device/" + std::string(kDev1),
                                     "zorv/a/device/" + std::string(kDev1) + "/availability"})
        EXPECT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) { return r.topic == topic && r.payload.empty(); }, 10))
            << topic;
    // Stored configurations would reach a new subscriber at once. Nothing is expected, and that
    // cannot be waited for, so half a second is allowed to pass.
    Client late(broker_->port(), {"homeassistant/+/" + node + "/#"});
    eventually([] { return false; }, 0.5);
    EXPECT_EQ(
        late.count([&](const Received_mqtt &r) { return r.topic.find(node) != std::string::npos; }),
        0u);
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "devicesForgotten"), 1);
    EXPECT_EQ(counter(s, "devices"), 0);
}

// Which schema of docs/schemas describes a payload on topic (site a, b or
// evil), "" when none does.
std::string schema_of(const std::string &topic)
{
    auto has = [&](const char *prefix) { return topic.rfind(prefix, 0) == 0; };
    auto ends = [&](const std::string &suffix) {
        return topic.size() >= suffix.size() &&
               topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (topic == "homeassistant/status")
        return "homeassistant-birth.schema.json";
    if (has("homeassistant/binary_sensor/"))
        return "homeassistant-discovery.schema.json#/$defs/binary_sensor";
    if (has("homeassistant/sensor/"))
        return "homeassistant-discovery.schema.json#/$defs/sensor";
    for (const char *site : {"zorv/a/", "zorv/b/"}) {
        if (!has(site))
            continue;
        // Seven characters are "zorv/a/". For "zorv/b/device/X/availability" the rest is
        // "device/X/availability", which the ending sends to the availability schema; without it
        // the topic is that of the object.
        std::string rest = topic.substr(7);
        if (rest.rfind("msg/", 0) == 0)
            return "bridge-message.schema.json";
        if (rest.rfind("device/", 0) == 0)
            return ends("/availability") ? "bridge-availability.schema.json"
                                         : "bridge-device.schema.json";
        // These have to match in full, so an unknown topic below bridge/ falls through to "" and
        // fails the test that asked.
        for (const char *kind : {"status", "heartbeat", "counters", "error"})
            if (rest == std::string("bridge/") + kind)
                return std::string("bridge-") + kind + ".schema.json";
        if (rest == "send")
            return "bridge-send.schema.json";
    }
    return "";
}

// One line of a manifest for validate_payloads.py.
std::string manifest_line(const std::string &schema, const std::string &topic,
                          const std::string &payload)
{
    // The payload travels as a JSON string and not as nested JSON, so a plain "online" or broken
    // text can be handed over unchanged. Line breaks in it are escaped, which keeps the entry on
    // one line. json_object_object_add takes over the values, hence release().
    zorv::Json o = zorv::Json::object();
    json_object_object_add(o.get(), "schema", zorv::Json::string(schema).release());
    json_object_object_add(o.get(), "topic", zorv::Json::string(topic).release());
    json_object_object_add(o.get(), "payload", zorv::Json::string(payload).release());
    return o.dump() + "\n";
}

// Runs the validator on a manifest: its exit status, its output in *out.
int validate(const Scratch &scratch, const std::string &manifest, bool expect_invalid,
             std::string *out)
{
    std::string path = scratch.file(expect_invalid ? "bad.jsonl" : "good.jsonl", manifest);
    std::vector<std::string> argv = {"/usr/bin/python3", ZORV_VALIDATOR, ZORV_SCHEMA_DIR, path};
    if (expect_invalid)
        argv.push_back("--expect-invalid");
    Child v(argv);
    // Waits for the end before the output is read, so that it is complete. With --expect-invalid a
    // status of 0 stands for the opposite result: the lines were refused as they should be.
    int status = v.wait(60);
    *out = v.out() + v.err();
    return status;
}

TEST_F(BridgeTest, PublishedAndTakenPayloadsMatchTheirSchemas)
{
    if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3-jsonschema (make deps installs it)";
    Client c(broker_->port(), {"zorv/#", "homeassistant/#"});
    // Written once: written again, it is empty for a moment while a bridge
    // started before reads it.
    std::string fed = key_file(kFederationKey);
    auto a = bridge("a", kGroupA, kBridgeA,
                    {"--homeassistant", "--allow-send", "--federate", "--federation-key-file", fed,
                     "--forget", "2"});
    auto b = bridge("b", kGroupB, kBridgeB, {"--federate", "--federation-key-file", fed});
    wait_online(c, "a");
    wait_online(c, "b");
    auto d1 = device(device_config(kDev1, "sensor.temp", 1, "Acme"));
    auto d2 = device(device_config(kDev2, "light.dimmer", 30, "Lumen"), kGroupB);
    ASSERT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) &&
                   r.payload.find("Acme") != std::string::npos;
        },
        10));
    // What the bridge takes: a send, a bad one, Home Assistant's birth, and
    // the messages of site b.
    c.publish("zorv/a/send", std::string(R"({"msgType":"request","action":"getDescription",)") +
                                 R"("targets":[")" + kDev1 + R"("],"body":{"why":"schema"}})");
    const std::string refused = R"({"msgType":"notify"})";
    c.publish("zorv/a/send", refused);
    c.publish("homeassistant/status", "online");
    d1->stop(); // offline, then forgotten
    ASSERT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/a/device/" + std::string(kDev1) && r.payload.empty();
        },
        15));
    ASSERT_TRUE(
        c.wait_for([](const Received_mqtt &r) { return r.topic == "zorv/a/bridge/counters"; }, 5));
    zorv::Json sa = stop_bridge(*a);
    EXPECT_GT(counter(sa, "federatedIn"), 0);
    stop_bridge(*b);
    c.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/b/bridge/status" && r.payload == "offline";
        },
        5);

    std::string manifest;
    std::map<std::string, int> per_schema;
    for (const Received_mqtt &r : c.messages()) {
        // A removal, the client's own probe, and the send that the bridge
        // refused (its schema refuses it too, below).
        if (r.payload.empty() || r.topic.rfind("zorv-test/", 0) == 0 || r.payload == refused)
            continue;
        std::string schema = schema_of(r.topic);
        ASSERT_NE(schema, "") << "no schema for " << r.topic;
        ++per_schema[schema.substr(0, schema.find('#'))];
        manifest += manifest_line(schema, r.topic, r.payload);
    }
    for (const char *name : {"bridge-message", "bridge-device", "bridge-availability",
                             "bridge-status", "bridge-heartbeat", "bridge-counters", "bridge-error",
                             "bridge-send", "homeassistant-birth", "homeassistant-discovery"})
        EXPECT_GT(per_schema[std::string(name) + ".schema.json"], 0) << name;
    std::string out;
    EXPECT_EQ(validate(scratch_, manifest, false, &out), 0) << out;

    // The schemas are not empty words: each real payload spoiled one way
    // fails.
    std::string device_text;
    std::string ha_text;
    for (const Received_mqtt &r : c.messages()) {
        if (schema_of(r.topic) == "bridge-device.schema.json" && !r.payload.empty())
            device_text = r.payload;
        if (schema_of(r.topic) == "homeassistant-discovery.schema.json#/$defs/binary_sensor" &&
            !r.payload.empty())
            ha_text = r.payload;
    }
    auto spoiled = [](std::string text, const std::string &from, const std::string &to) {
        std::size_t at = text.find(from);
        return at == std::string::npos ? std::string("no ") + from
                                       : text.replace(at, from.size(), to);
    };
    std::string bad =
        manifest_line("bridge-send.schema.json", "refused send", refused) +
        manifest_line("bridge-device.schema.json", "no online",
                      spoiled(device_text, "\"online\":", "\"onLine\":")) +
        manifest_line("bridge-device.schema.json", "epoch as text",
                      spoiled(device_text, "\"lastHeardUtc\":\"", "\"lastHeardUtc\":\"x")) +
        manifest_line("homeassistant-discovery.schema.json#/$defs/binary_sensor", "typo",
                      spoiled(ha_text, "\"state_topic\":", "\"stat_topic\":")) +
        manifest_line("homeassistant-discovery.schema.json#/$defs/binary_sensor", "class",
                      spoiled(ha_text, "\"connectivity\"", "\"connected\"")) +
        manifest_line("bridge-status.schema.json", "status", "maybe") +
        manifest_line("bridge-send.schema.json", "send",
                      R"({"msgType":"notify","action":"a","source":"x"})") +
        manifest_line("bridge-message.schema.json", "cipher",
                      R"({"site":"a","header":{},"sender":{"address":"x","port":1}})");
    EXPECT_EQ(validate(scratch_, bad, true, &out), 0) << out;
}

// A CA, a server certificate for 127.0.0.1 and a client certificate, made
// with openssl in dir; false when they could not be made.
bool make_certificates(const std::string &dir)
{
    // The keys have no passphrase, so broker and bridge start unattended. The address has to stand
    // in the certificate as an IP name, because the connection goes to 127.0.0.1. The exit inside
    // the loop is needed: otherwise a failure for the server would be hidden by a success for the
    // client.
    std::string script =
        "cd '" + dir + "' && " +
        "k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes' && "
        "openssl req -x509 $k -keyout ca.key -out ca.pem -days 2 -subj /CN=zorv-ca && "
        "for n in server client; do "
        "openssl req $k -keyout $n.key -out $n.csr -subj /CN=$n && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > $n.ext && "
        "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-days 2 -extfile $n.ext -out $n.pem || exit 1; done && "
        "mosquitto_passwd -b -c users site1 right-password";
    // The parentheses put the whole chain under one redirection, so the tools' messages stay out
    // of the test output.
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST(BridgeTls, ConnectsWithCertificatesAndPasswordAndIsRefusedAWrongPassword)
{
    // This test does not use the fixture, so it has to ask for the private bus itself.
    ZORV_REQUIRE_PRIVATE_BUS();
    Scratch certs;
    if (!make_certificates(certs.path()))
        GTEST_SKIP() << "openssl or mosquitto_passwd could not make the certificates";
    std::string d = certs.path() + "/";
    // The broker asks for both proofs: a client certificate from this CA, and a user with a
    // password. The bridge with the wrong password has a good certificate, so only the password
    // can be what stops it.
    Broker broker("cafile " + d + "ca.pem\ncertfile " + d + "server.pem\nkeyfile " + d +
                  "server.key\nrequire_certificate true\npassword_file " + d +
                  "users\nallow_anonymous false\n");
    if (!broker.running())
        GTEST_SKIP() << "no broker: " << broker.reason();
    std::string right = certs.file("right.pass", "right-password\n");
    std::string wrong = certs.file("wrong.pass", "wrong-password\n");
    // The two bridges differ in site and password file alone.
    auto bridge = [&](const char *site, const std::string &pass) {
        return std::make_unique<Child>(std::vector<std::string>{ZORV_TOOL,         "bridge",
                                                                "--broker",        broker.address(),
                                                                "--site",          site,
                                                                "--group",         kGroupA,
                                                                "--port",          kBusPort,
                                                                "--cafile",        d + "ca.pem",
                                                                "--cert",          d + "client.pem",
                                                                "--cert-key",      d + "client.key",
                                                                "--user",          "site1",
                                                                "--password-file", pass});
    };
    auto good = bridge("good", right);
    auto bad = bridge("bad", wrong);
    ASSERT_TRUE(eventually(
        [&] { return good->err().find("connected to the broker") != std::string::npos; }, 10))
        << good->err();
    // Read back over TLS, as the same user: the retained status.
    Child sub({"/usr/bin/mosquitto_sub",
               "-h",
               "127.0.0.1",
               "-p",
               std::to_string(broker.port()),
               "--cafile",
               d + "ca.pem",
               "--cert",
               d + "client.pem",
               "--key",
               d + "client.key",
               "-u",
               "site1",
               "-P",
               "right-password",
               "-t",
               "zorv/good/bridge/status",
               "-C",
               "1",
               "-W",
               "5"});
    ASSERT_TRUE(eventually([&] { return !sub.alive(); }, 8));
    EXPECT_EQ(sub.out(), "online\n");
    ASSERT_TRUE(
        eventually([&] { return bad->err().find("refused the session") != std::string::npos; }, 10))
        << bad->err();
    EXPECT_EQ(bad->err().find("connected to the broker"), std::string::npos) << bad->err();
    // A refused session does not end the bridge; it stays up, as it does when a broker is away.
    EXPECT_TRUE(bad->alive());
    // The TLS connection was made, but a session that the broker refuses is not counted as a
    // connect.
    EXPECT_EQ(counter(stop_bridge_of(*bad), "connects"), 0);
    EXPECT_EQ(counter(stop_bridge_of(*good), "connects"), 1);
}

// Every file of the JSONTestSuite corpus.
std::vector<std::string> corpus()
{
    std::vector<std::string> out;
    for (const char *sub : {"/test_parsing", "/test_transform"}) {
        std::string dir = std::string(ZORV_CORPUS_DIR) + sub;
        DIR *d = opendir(dir.c_str());
        // A missing directory is passed over here; the caller checks that enough files were found.
        if (d == nullptr)
            continue;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') {
                // Read as raw bytes into a string that knows its length, as the corpus holds NUL
                // bytes and broken UTF-8 that must reach the bridge unchanged.
                std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                out.push_back(s.str());
            }
        closedir(d);
    }
    return out;
}

TEST_F(BridgeTest, HostilePayloadsAreRefusedOnSendAndFederation)
{
    std::vector<std::string> hostile = corpus();
    ASSERT_GT(hostile.size(), 300u);
    hostile.push_back(std::string(1 << 20, '['));
    hostile.push_back(std::string(100000, '{'));
    std::string deep = R"({"site":"evil","header":{"source":")" + std::string(kDev3) +
                       R"(","devType":"x.y","msgType":"notify","action":"deep"},"body":)";
    for (int i = 0; i < 40; ++i)
        deep += "[";
    hostile.push_back(deep + std::string(40, ']') + "}");
    hostile.push_back(
        R"({"site":"evil","header":{"source":"+#/","devType":"x.y","msgType":"notify","action":"a"}})");
    hostile.push_back(R"({"site":"a","header":{"source":")" + std::string(kDev3) +
                      R"(","devType":"x.y","msgType":"notify","action":"own"}})");

    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/a/bridge/#"});
    // Unsigned, so that every payload reaches the checks of its text.
    auto b = bridge("a", kGroupA, kBridgeA, {"--allow-send", "--federate", "--federate-unsigned"});
    wait_online(c, "a");
    // In batches, each waited for on the error topic (every refusal but
    // that of the bridge's own site is reported), so that no queue of the
    // broker overflows on a slow machine.
    auto errors = [&] {
        return c.count([](const Received_mqtt &r) { return is_topic(r, "zorv/a/bridge/error"); });
    };
    std::size_t sent = 0;
    for (const std::string &h : hostile) {
        c.publish("zorv/a/send", h);
        c.publish("zorv/evil/msg/x/notify/y", h);
        if (++sent % 25 == 0 || sent == hostile.size()) {
            ASSERT_TRUE(eventually([&] { return errors() + 1 >= 2 * sent; }, 20))
                << errors() << " errors for " << sent << " payloads";
        }
    }
    c.publish("zorv/a/send", R"({"msgType":"notify","action":"probe"})");
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain(0.05);
            return bus.count("notify", "probe") > 0;
        },
        20))
        << b->err().substr(0, 2000);
    bus.drain(0.3);
    // Only the probe and the bridge's own announcements reached the bus.
    for (const zorv::Json &m : bus.messages()) {
        json_object *hd = get(m.get(), "header");
        EXPECT_EQ(member_string(hd, "source"), kBridgeA) << m.dump();
    }
    ASSERT_TRUE(b->alive());
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "sendRefused"), static_cast<int64_t>(hostile.size()));
    EXPECT_EQ(counter(s, "sent"), 1);
    // The payload that names the bridge's own site is dropped as its own.
    EXPECT_EQ(counter(s, "federatedRefused") + counter(s, "federatedOwn"),
              static_cast<int64_t>(hostile.size()));
    EXPECT_EQ(counter(s, "federatedOwn"), 1);
    EXPECT_EQ(counter(s, "federatedIn"), 0);
}

// ---- Federation ----------------------------------------------------------

TEST_F(BridgeTest, FederatedMessagesStampedTooLongAgoAreNotSentAgain)
{
    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/a/bridge/#"});
    auto b = bridge(
        "a", kGroupA, kBridgeA,
        {"--federate", "--federation-key-file", key_file(kFederationKey), "--max-age", "60"});
    wait_online(c, "a");
    // Signed now by a key holder, the original stamped 10 minutes ago.
    auto payload = [](const char *action, time_t stamp) {
        return zorvtool::sign_federated(
            std::string(R"({"site":"b","header":{"version":"0.4","source":")") + kDev3 +
                R"(","targets":[],"devType":"sensor.temp","msgType":"notify","action":")" + action +
                R"(","cipher":"none","signature":"","timestamp":)" + std::to_string(stamp) + "}}",
            key_of(kFederationKey), std::time(nullptr), 1);
    };
    c.publish("zorv/b/msg/x/notify/old", payload("old", std::time(nullptr) - 600));
    c.publish("zorv/b/msg/x/notify/fresh", payload("fresh", std::time(nullptr)));
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain(0.05);
            return bus.count("notify", "fresh", kDev3) > 0;
        },
        5));
    bus.drain(0.2);
    EXPECT_EQ(bus.count("notify", "old"), 0u);
    EXPECT_TRUE(c.wait_for(
        [](const Received_mqtt &r) {
            return r.payload.find("older than --max-age") != std::string::npos;
        },
        5));
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "federatedIn"), 1);
    EXPECT_EQ(counter(s, "federatedRefused"), 1);
}

// Federation under a shared key: what a client of the broker publishes
// without it (unsigned, signed with another key, a signed payload edited)
// puts nothing on the bus; a signed payload goes once, its replay and a
// stale signed time are refused; every refusal counted, told once.
TEST_F(BridgeTest, OnlyHoldersOfTheFederationKeySpeakThroughTheBroker)
{
    Listener bus(kGroupA, kBusPort);
    Client c(broker_->port(), {"zorv/a/bridge/#"});
    auto b = bridge("a", kGroupA, kBridgeA,
                    {"--federate", "--federation-key-file", key_file(kFederationKey)});
    wait_online(c, "a");
    auto message = [](const std::string &action) {
        return std::string(R"({"site":"b","header":{"version":"0.4","source":")") + kDev3 +
               R"(","targets":[],"devType":"sensor.temp","msgType":"request","action":")" + action +
               R"(","cipher":"none","signature":"","timestamp":)" +
               std::to_string(std::time(nullptr)) + R"(},"body":{"level":1}})";
    };
    zorv::Key key = key_of(kFederationKey);
    auto now = static_cast<int64_t>(std::time(nullptr));
    // 50 of each forgery: none is a message on the bus.
    constexpr int kEach = 50;
    for (int i = 0; i < kEach; ++i) {
        std::string n = std::to_string(i);
        c.publish("zorv/b/msg/x/request/forged", message("unsigned" + n));
        c.publish("zorv/b/msg/x/request/forged",
                  zorvtool::sign_federated(message("otherkey" + n), key_of(kWrongKey), now,
                                           static_cast<uint64_t>(i)));
        std::string edited =
            zorvtool::sign_federated(message("edited" + n), key, now, static_cast<uint64_t>(i));
        edited.replace(edited.find("\"level\":1"), 9, "\"level\":9");
        c.publish("zorv/b/msg/x/request/forged", edited);
    }
    std::string genuine = zorvtool::sign_federated(message("genuine"), key, now, 1000);
    c.publish("zorv/b/msg/x/request/genuine", genuine);
    c.publish("zorv/b/msg/x/request/genuine", genuine); // replayed
    c.publish("zorv/b/msg/x/request/stale",
              zorvtool::sign_federated(message("stale"), key, now - 600, 1001));
    ASSERT_TRUE(eventually(
        [&] {
            bus.drain(0.05);
            return bus.count("request", "genuine", kDev3) > 0;
        },
        5));
    // The replay and the stale one came after the genuine one: once the
    // counters say all were read, nothing more reaches the bus.
    ASSERT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) {
            zorv::Json o = parse(r.payload);
            return r.topic == "zorv/a/bridge/counters" && o &&
                   counter(o, "federatedRefused") == 3 * kEach + 2;
        },
        10));
    bus.drain(0.2);
    EXPECT_EQ(bus.count("request", "genuine", kDev3), 1u);
    std::size_t other = 0;
    for (const zorv::Json &m : bus.messages()) {
        json_object *header = get(m.get(), "header");
        std::string action = member_string(header, "action");
        if (action != "genuine" && member_string(header, "source") == kDev3)
            ++other;
    }
    EXPECT_EQ(other, 0u);
    zorv::Json s = stop_bridge(*b);
    EXPECT_EQ(counter(s, "federatedIn"), 1);
    EXPECT_EQ(counter(s, "federatedUnverified"), 3 * kEach);
    EXPECT_EQ(counter(s, "federatedReplayed"), 1);
    EXPECT_EQ(counter(s, "federatedRefused"), 3 * kEach + 2);
    // Told once per kind, not once per forgery.
    std::string err = b->err();
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 6) << err;
}

// An unsigned federation is possible, but only when asked for by name, and
// said in the log.
TEST_F(BridgeTest, UnsignedFederationIsSaidLoudly)
{
    Client c(broker_->port(), {"zorv/a/bridge/status"});
    auto b = bridge("a", kGroupA, kBridgeA, {"--federate", "--federate-unsigned"});
    wait_online(c, "a");
    EXPECT_NE(b->err().find("WARNING: federating unsigned (--federate-unsigned): any client that "
                            "may publish to zorv/+/msg/# puts messages of any source on this bus"),
              std::string::npos)
        << b->err();
    stop_bridge(*b);
}

// The devices that `zorv discover` lists on a bus.
std::string discover(const char *group, const std::vector<std::string> &extra)
{
    return discover_on(ZORV_TOOL, group, kBusPort, extra);
}

// The two sites' keys: none, or a key of each site's own.
struct SiteKeys {
    const char *name;
    const char *key_a;
    const char *key_b;
};

// Runs the same test with and without signatures. A null key means an unsigned bus, and both
// helpers then add nothing to the options.
class TwoSites : public BridgeTest, public testing::WithParamInterface<SiteKeys> {
protected:
    // The options of a bus with key (none without), signed only.
    std::vector<std::string> signed_with(const char *key) const
    {
        if (key == nullptr)
            return {};
        // Signs what is sent and accepts nothing unsigned, so a message that crossed from the
        // other site without being signed again would be refused here.
        return {"--key-file", key_file(key), "--cipher", "hmac-sha256", "--accept", "hmac-sha256"};
    }
    std::string device_extra(const char *key) const
    {
        // Has to agree with signed_with: a device that took unsigned messages as well would hide a
        // bridge that forgot to sign.
        return key == nullptr ? ""
                              : R"(,"enabledCiphers":["hmac-sha256"],"sendCipher":"hmac-sha256")";
    }
};

TEST_P(TwoSites, FindEachOthersDevicesAndGetTheirReplies)
{
    const SiteKeys &k = GetParam();
    std::vector<std::string> bus_a = signed_with(k.key_a);
    std::vector<std::string> bus_b = signed_with(k.key_b);
    auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
        v.insert(v.end(), more);
        return v;
    };
    Client c(broker_->port(), {"zorv/+/bridge/status"});
    std::string fed = key_file(kFederationKey);
    auto a =
        bridge("a", kGroupA, kBridgeA, with(bus_a, {"--federate", "--federation-key-file", fed}));
    auto b =
        bridge("b", kGroupB, kBridgeB, with(bus_b, {"--federate", "--federation-key-file", fed}));
    wait_online(c, "a");
    wait_online(c, "b");
    auto d1 = device(device_config(kDev1, "sensor.temp", 30, "Acme", device_extra(k.key_a)),
                     kGroupA, bus_a);
    auto d2 = device(device_config(kDev2, "light.dimmer", 30, "Lumen", device_extra(k.key_b)),
                     kGroupB, bus_b);
    auto d3 = device(device_config(kDev3, "meter.power", 30, "Watts", device_extra(k.key_b)),
                     kGroupB, bus_b);

    // Each bridge signs what it sends on its bus with that bus's key.
    // Three devices and its own bridge on each bus: the devices of the other
    // site come through the broker, later than those of its own.
    zorv::Json from_a = parse(discover(kGroupA, with(bus_a, {"--expect", "4"})));
    zorv::Json from_b = parse(discover(kGroupB, with(bus_b, {"--expect", "4"})));
    auto listed = [](const zorv::Json &list, const char *addr) -> std::string {
        for (std::size_t i = 0; i < json_object_array_length(list.get()); ++i) {
            json_object *o = json_object_array_get_idx(list.get(), i);
            if (member_string(o, "address") == addr)
                return member_string(o, "vendor");
        }
        return "not listed";
    };
    // Site A lists B's devices with their descriptions, and B lists A's.
    EXPECT_EQ(listed(from_a, kDev2), "Lumen") << from_a.dump();
    EXPECT_EQ(listed(from_a, kDev3), "Watts") << from_a.dump();
    EXPECT_EQ(listed(from_a, kDev1), "Acme") << from_a.dump();
    EXPECT_EQ(listed(from_b, kDev1), "Acme") << from_b.dump();
    EXPECT_EQ(listed(from_b, kDev2), "Lumen") << from_b.dump();
    // Each bridge answers for itself on its own bus only.
    EXPECT_EQ(listed(from_a, kBridgeA), "zorv");
    EXPECT_EQ(listed(from_a, kBridgeB), "not listed");
    zorv::Json sa = stop_bridge(*a);
    zorv::Json sb = stop_bridge(*b);
    EXPECT_GT(counter(sa, "federatedIn"), 0);
    EXPECT_GT(counter(sb, "federatedIn"), 0);
    EXPECT_EQ(counter(sa, "federatedRefused") + counter(sb, "federatedRefused"), 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, TwoSites,
                         testing::Values(SiteKeys{"unsigned", nullptr, nullptr},
                                         SiteKeys{"signed_with_a_key_each", kKey, kWrongKey}),
                         case_name);

TEST_F(BridgeTest, ThreeSitesCarryEachMessageOnceWithoutLoops)
{
    const char *groups[] = {kGroupA, kGroupB, kGroupC};
    const char *sites[] = {"a", "b", "c"};
    const char *as[] = {kBridgeA, kBridgeB, kBridgeC};
    Client c(broker_->port(), {"zorv/#"});
    std::vector<std::unique_ptr<Listener>> buses;
    std::vector<std::unique_ptr<Child>> bridges;
    // The key file written once: written again for each bridge, it would be
    // empty for a moment while the bridge started before reads it.
    std::string fed = key_file(kFederationKey);
    for (int i = 0; i < 3; ++i) {
        buses.push_back(std::make_unique<Listener>(groups[i], kBusPort));
        bridges.push_back(
            bridge(sites[i], groups[i], as[i], {"--federate", "--federation-key-file", fed}));
    }
    for (const char *s : sites)
        wait_online(c, s);
    // One message from each site, from a source of its own.
    const char *sources[] = {kDev1, kDev2, kDev3};
    for (int i = 0; i < 3; ++i) {
        Child send({ZORV_TOOL, "send", "--type", "notify", "--action", "ping", "--as", sources[i],
                    "--group", groups[i], "--port", kBusPort});
        eventually([&] { return !send.alive(); }, 5);
    }
    // Every ping on every bus (20 s at most), and then long enough for a
    // loop to go round many times.
    EXPECT_TRUE(eventually(
        [&] {
            for (int i = 0; i < 3; ++i) {
                buses[i]->drain(0.01);
                for (const char *source : sources)
                    if (buses[i]->count("notify", "ping", source) == 0)
                        return false;
            }
            return true;
        },
        20));
    for (auto &l : buses)
        l->drain(0.7);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(buses[i]->count("notify", "ping", sources[j]), 1u)
                << "bus of " << sites[i] << ", ping of site " << sites[j];
    }
    EXPECT_EQ(c.count([](const Received_mqtt &r) {
        return r.topic.find("/notify/ping") != std::string::npos;
    }),
              3u);
    for (int i = 0; i < 3; ++i) {
        zorv::Json s = stop_bridge(*bridges[i]);
        // Each bridge published its own ping and got it back once from the
        // broker, and sent the two others on its bus, whose copies it
        // knew as its own when they came back.
        EXPECT_EQ(counter(s, "published"), 1) << sites[i] << s.dump();
        EXPECT_EQ(counter(s, "federatedOwn"), 1) << sites[i];
        EXPECT_EQ(counter(s, "federatedIn"), 2) << sites[i];
        EXPECT_GE(counter(s, "ownSkipped"), 2) << sites[i];
    }
}

// Two federating bridges of two sites on one bus: each hears on the bus what
// the other sends there from the broker, from a port that is not its own.
// A message goes round once, never for ever: neither sends on the bus what
// the bus has already carried, nor publishes again what another bridge put
// back on it.
TEST_F(BridgeTest, TwoFederatingSitesOnOneBusDoNotEchoEachOther)
{
    Client c(broker_->port(), {"zorv/#"});
    Listener bus_a(kGroupA, kBusPort);
    std::string fed = key_file(kFederationKey);
    auto a = bridge("a", kGroupA, kBridgeA, {"--federate", "--federation-key-file", fed});
    auto b = bridge("b", kGroupA, kBridgeB, {"--federate", "--federation-key-file", fed});
    auto far = bridge("c", kGroupB, kBridgeC, {"--federate", "--federation-key-file", fed});
    for (const char *s : {"a", "b", "c"})
        wait_online(c, s);
    // A ping on the shared bus, and one from the third site.
    for (auto [source, group] : {std::pair{kDev1, kGroupA}, std::pair{kDev2, kGroupB}}) {
        Child send({ZORV_TOOL, "send", "--type", "notify", "--action", "ping", "--as", source,
                    "--group", group, "--port", kBusPort});
        EXPECT_EQ(send.wait(10), 0) << send.err();
    }
    auto on_broker = [&](const char *source) {
        return c.count([&](const Received_mqtt &r) {
            return r.topic.find(std::string("/msg/") + source + "/notify/ping") !=
                   std::string::npos;
        });
    };
    ASSERT_TRUE(eventually(
        [&] {
            bus_a.drain(0.01);
            return bus_a.count("notify", "ping", kDev2) > 0 && on_broker(kDev1) >= 2;
        },
        20));
    // Long enough for an echo to go round hundreds of times.
    bus_a.drain(2.0);
    // The shared bus's ping: published once by each of its two sites, and
    // never sent on the bus again.
    EXPECT_EQ(bus_a.count("notify", "ping", kDev1), 1u);
    EXPECT_EQ(on_broker(kDev1), 2u);
    // The third site's: sent on the shared bus by either bridge or by both,
    // and published again at most once, by the one that heard the other's
    // copy first.
    EXPECT_LE(bus_a.count("notify", "ping", kDev2), 2u);
    EXPECT_LE(on_broker(kDev2), 2u);
    zorv::Json sa = stop_bridge(*a);
    zorv::Json sb = stop_bridge(*b);
    stop_bridge(*far);
    // The copies that the bridges left alone were counted.
    EXPECT_GE(counter(sa, "busEchoes") + counter(sb, "busEchoes"), 2) << sa.dump() << sb.dump();
}

} // namespace
