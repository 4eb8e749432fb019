// SPDX-License-Identifier: MIT
// zorv bridge against a real 3-node NATS cluster (routes, JetStream
// replicated on every node, an MQTT listener on each): sites with '.' in
// their names federated across nodes, retained objects read from a node
// that no bridge uses, a node killed outright and a node hung.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "private_bus.hpp"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif

using namespace zorv_test;

namespace {

constexpr const char *kGroupA = "239.255.32.1";
constexpr const char *kGroupB = "239.255.32.2";
constexpr const char *kBusPort = "7432";
constexpr const char *kBridgeA = "0000b000-0000-4000-8000-00000000000a";
constexpr const char *kBridgeB = "0000b000-0000-4000-8000-00000000000b";
// An address with the '.' that NATS refuses in a topic.
constexpr const char *kDotted = "0000d000.0000-4000-8000-000000000001";
constexpr const char *kDev2 = "0000d000-0000-4000-8000-000000000002";

class NatsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ZORV_REQUIRE_PRIVATE_BUS();
        cluster_ = std::make_unique<NatsCluster>(3);
        if (!cluster_->running())
            GTEST_SKIP() << "no NATS cluster: " << cluster_->reason();
    }

    std::string brokers(std::initializer_list<int> nodes) const
    {
        std::string out;
        for (int n : nodes)
            out += (out.empty() ? "" : ",") + cluster_->address(n);
        return out;
    }

    std::unique_ptr<Child> bridge(const std::string &site, const char *group, const char *as,
                                  const std::string &broker_list,
                                  const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {ZORV_TOOL,    "bridge",      "--broker", broker_list,
                                         "--site",     site,          "--group",  group,
                                         "--port",     kBusPort,      "--as",     as,
                                         "--federate", "--keepalive", "5"};
        // The key that the federated sites share.
        argv.push_back("--federation-key-file");
        argv.push_back(
            scratch_.file("federation.key",
                          "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n"));
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv);
    }

    std::unique_ptr<Child> device(const std::string &addr, const char *vendor, const char *group)
    {
        static int n = 0;
        std::string path = scratch_.file("dev" + std::to_string(++n) + ".json",
                                         device_config(addr, "sensor.temp", 30, vendor));
        return std::make_unique<Child>(std::vector<std::string>{
            ZORV_TOOL, "device", "--config", path, "--group", group, "--port", kBusPort});
    }

    // Waits until a client of node sees the status of site (its topic
    // level) say payload.
    // A retained message reaches the store of the other nodes a moment
    // after it was published, and a subscription is given only what the
    // store of its node holds when it is made: asked again, with a fresh
    // subscription, until it holds it.
    bool status_is(int node, const std::string &level, const std::string &payload, double seconds)
    {
        return eventually(
            [&] {
                Client c(cluster_->mqtt_port(node), {"zorv/" + level + "/bridge/status"});
                return c.wait_for([&](const Received_mqtt &r) { return r.payload == payload; }, 2)
                    .has_value();
            },
            seconds);
    }

    // Whether `zorv discover` on group lists addr with its vendor.
    static bool lists(const char *group, const char *addr, const char *vendor)
    {
        // The other site's devices answer through two bridges and the
        // cluster: more than there are keeps the rounds going for the whole
        // wait rather than ending at the first round without news.
        zorv::Json list = parse(discover_on(ZORV_TOOL, group, kBusPort, {"--expect", "99"}));
        for (std::size_t i = 0; i < json_object_array_length(list.get()); ++i) {
            json_object *o = json_object_array_get_idx(list.get(), i);
            if (member_string(o, "address") == addr && member_string(o, "vendor") == vendor)
                return true;
        }
        return false;
    }

    Scratch scratch_;
    std::unique_ptr<NatsCluster> cluster_;
};

TEST_F(NatsTest, SitesWithDotsFederateAcrossNodesAndTheThirdNodeHoldsTheirObjects)
{
    Client third(cluster_->mqtt_port(2), {"zorv/#"});
    auto a = bridge("hall.1", kGroupA, kBridgeA, brokers({0}));
    auto b = bridge("hall.2", kGroupB, kBridgeB, brokers({1}));
    ASSERT_TRUE(status_is(2, "hall%2E1", "online", 15)) << a->err();
    ASSERT_TRUE(status_is(2, "hall%2E2", "online", 15)) << b->err();
    Listener bus_b(kGroupB, kBusPort);
    auto d1 = device(kDotted, "Acme", kGroupA);
    auto d2 = device(kDev2, "Lumen", kGroupB);

    // Federation is up once B's subscription reached A's node: the dotted
    // device's announcement crossed.
    ASSERT_TRUE(eventually(
        [&] {
            bus_b.drain(0.05);
            return bus_b.count("notify", "alive", kDotted) > 0;
        },
        20));
    // A message whose action holds '.', from the device whose address does.
    Child send({ZORV_TOOL, "send", "--type", "notify", "--action", "set.level", "--as", kDotted,
                "--group", kGroupA, "--port", kBusPort});
    EXPECT_EQ(send.wait(10), 0) << send.err();
    EXPECT_TRUE(third.wait_for(
        [](const Received_mqtt &r) {
            return r.topic == "zorv/hall%2E1/msg/0000d000%2E0000-4000-8000-000000000001/notify/"
                              "set%2Elevel";
        },
        10));
    EXPECT_TRUE(eventually(
        [&] {
            bus_b.drain(0.05);
            return bus_b.count("notify", "set.level", kDotted) > 0;
        },
        10))
        << "never federated to site hall.2";

    // Each site discovers the other's device, across two nodes.
    EXPECT_TRUE(eventually([&] { return lists(kGroupA, kDev2, "Lumen"); }, 20));
    EXPECT_TRUE(eventually([&] { return lists(kGroupB, kDotted, "Acme"); }, 20));

    // The node that no bridge uses holds the retained objects, described.
    Client late(cluster_->mqtt_port(2), {"zorv/+/device/+"});
    auto object = late.wait_for(
        [](const Received_mqtt &r) {
            return r.retained &&
                   r.topic == "zorv/hall%2E1/device/0000d000%2E0000-4000-8000-000000000001" &&
                   r.payload.find("\"Acme\"") != std::string::npos;
        },
        10);
    ASSERT_TRUE(object);
    EXPECT_EQ(member_string(parse(object->payload).get(), "address"), kDotted);
    EXPECT_TRUE(late.wait_for(
        [](const Received_mqtt &r) {
            return r.retained && r.topic == "zorv/hall%2E2/device/" + std::string(kDev2);
        },
        10));

    // NATS speaks MQTT 3.1.1 only: the bridge went over to it at once.
    EXPECT_NE(a->err().find("connected to the broker " + cluster_->address(0) + " (MQTT 3.1.1)"),
              std::string::npos)
        << a->err();
    // Not one session was lost on the way.
    zorv::Json sa = stop_bridge_of(*a);
    zorv::Json sb = stop_bridge_of(*b);
    EXPECT_EQ(counter(sa, "connects"), 1) << a->err();
    EXPECT_EQ(counter(sb, "connects"), 1) << b->err();
    EXPECT_GT(counter(sb, "federatedIn"), 0);
    EXPECT_EQ(counter(sa, "federatedRefused") + counter(sb, "federatedRefused"), 0);
}

TEST_F(NatsTest, APrefixThatNatsRefusesBacksOffRatherThanLooping)
{
    // The operator's own prefix is taken as it is, with a warning; NATS
    // refuses the will topic at every CONNECT. A space, which no NATS
    // takes in a subject: NATS 2.10 (Debian 13's) takes a '.' in a topic,
    // which 2.9 refuses.
    auto a = bridge("hall", kGroupA, kBridgeA, brokers({0, 1}), {"--prefix", "zorv/hall 9"});
    ASSERT_TRUE(
        eventually([&] { return a->err().find("connecting again in") != std::string::npos; }, 15))
        << a->err();
    EXPECT_NE(a->err().find("warning: ' ' in the topic prefix"), std::string::npos) << a->err();
    // Every broker of the list failed once, then the rounds wait 0.25 s,
    // 0.5 s, 1 s, 2 s...: a few attempts in 3 s, not a loop.
    eventually([] { return false; }, 3.0);
    zorv::Json s = stop_bridge_of(*a);
    EXPECT_EQ(counter(s, "connects"), 0) << a->err();
    EXPECT_GE(counter(s, "connectAttempts"), 2);
    EXPECT_LE(counter(s, "connectAttempts"), 12) << a->err();
}

TEST_F(NatsTest, KilledNodeOfABridgeDiscoveryAcrossSitesWorksAgain)
{
    auto a = bridge("a", kGroupA, kBridgeA, brokers({0, 1, 2}));
    auto b = bridge("b", kGroupB, kBridgeB, brokers({1, 2, 0}));
    ASSERT_TRUE(status_is(2, "a", "online", 15)) << a->err();
    ASSERT_TRUE(status_is(2, "b", "online", 15)) << b->err();
    auto d1 = device(kDotted, "Acme", kGroupA);
    auto d2 = device(kDev2, "Lumen", kGroupB);
    ASSERT_TRUE(eventually([&] { return lists(kGroupA, kDev2, "Lumen"); }, 20));

    cluster_->kill_hard(0);
    auto killed = std::chrono::steady_clock::now();
    // Polled, each discovery taking its 3 s: both ways across the sites.
    ASSERT_TRUE(eventually(
        [&] { return lists(kGroupA, kDev2, "Lumen") && lists(kGroupB, kDotted, "Acme"); }, 90))
        << a->err();
    std::printf("discovery across sites again %.1f s after the node was killed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_NE(a->err().find("broker connection lost: " + cluster_->address(0)), std::string::npos)
        << a->err();
    // Connected again, to a node left (the next one can still refuse while
    // the cluster elects its leaders).
    std::string log = a->err();
    std::size_t again = log.rfind("connected to the broker ");
    ASSERT_NE(again, std::string::npos) << log;
    EXPECT_NE(log.find("connected to the broker "), again) << log;
    EXPECT_NE(log.substr(again).find(cluster_->address(0)), 0u) << log;
    EXPECT_EQ(log.substr(again + 24).find(cluster_->address(0)), std::string::npos) << log;
    // Its status on the nodes left: online (a lost will of the old session
    // is corrected), and a fresh heartbeat.
    EXPECT_TRUE(status_is(2, "a", "online", 10));
    Client c(cluster_->mqtt_port(2), {"zorv/a/bridge/heartbeat"});
    auto beat = c.wait_for([](const Received_mqtt &r) { return r.retained; }, 10);
    ASSERT_TRUE(beat);
    double at = json_object_get_double(get(parse(beat->payload).get(), "time"));
    EXPECT_GT(at, static_cast<double>(std::time(nullptr)) - 15);
    // The first session, and at least the one after the kill; a node that
    // refuses while the cluster elects its leaders costs one more each, but
    // never a loop.
    zorv::Json s = stop_bridge_of(*a);
    EXPECT_GE(counter(s, "connects"), 2);
    EXPECT_LE(counter(s, "connects"), 8);
}

TEST_F(NatsTest, HungNodeIsLeftWithinTheKeepAlive)
{
    auto a = bridge("a", kGroupA, kBridgeA, brokers({0, 1}));
    ASSERT_TRUE(status_is(1, "a", "online", 15)) << a->err();
    cluster_->pause(0);
    // The keep-alive is 5 s; the margin covers a loaded machine.
    EXPECT_TRUE(eventually(
        [&] {
            return a->err().find("connected to the broker " + cluster_->address(1)) !=
                   std::string::npos;
        },
        5 + 25))
        << a->err();
    // Said by the bridge's own watch or by libmosquitto's keep-alive,
    // whichever sees it first.
    EXPECT_NE(a->err().find(": no answer "), std::string::npos) << a->err();
    cluster_->resume(0);
    // The node that wakes must not leave the site offline: once it answers
    // again (asked anew until it does, as a node that has just caught up
    // may leave a first publish unanswered), the site is still online.
    EXPECT_TRUE(eventually(
        [&] { return publish_acknowledged(cluster_->mqtt_port(0), "zorv/test/awake", "1", 2.0); },
        30));
    EXPECT_TRUE(status_is(2, "a", "online", 10));
    // The first session, and at least the one after the kill; a node that
    // refuses while the cluster elects its leaders costs one more each, but
    // never a loop.
    zorv::Json s = stop_bridge_of(*a);
    EXPECT_GE(counter(s, "connects"), 2);
    EXPECT_LE(counter(s, "connects"), 8);
}

} // namespace
