// SPDX-License-Identifier: MIT
// What the bridge leaves retained on a real mosquitto broker across its
// stops and restarts: a clean stop leaves every device offline, a restart
// times out and forgets what the last run left, tool runs leave nothing, and
// with MQTT 5 a bridge that comes back within its will's delay is never
// reported offline.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "private_bus.hpp"

#ifndef ZORV_TOOL
#error "ZORV_TOOL must name the zorv binary"
#endif

using namespace zorv_test;

namespace {

constexpr const char *kGroup = "239.255.32.1";
constexpr const char *kBusPort = "7432";
constexpr const char *kBridge = "0000b000-0000-4000-8000-0000000000aa";
constexpr const char *kSite = "r";

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The address of made-up device i.
std::string made_up(int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "0000e000-0000-4000-8000-%012d", i);
    return text;
}

std::string topic(const std::string &rest) { return std::string("zorv/") + kSite + "/" + rest; }

class RetainedTest : public testing::Test {
protected:
    void SetUp() override
    {
        ZORV_REQUIRE_PRIVATE_BUS();
        broker_ = std::make_unique<Broker>();
        if (!broker_->running())
            GTEST_SKIP() << "no broker: " << broker_->reason();
    }

    std::unique_ptr<Child> bridge(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {ZORV_TOOL, "bridge", "--broker", broker_->address(),
                                         "--site",  kSite,    "--group",  kGroup,
                                         "--port",  kBusPort, "--as",     kBridge};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(argv);
    }

    std::unique_ptr<Child> devices(const std::vector<std::string> &addrs, int alive)
    {
        std::vector<std::string> argv = {ZORV_TOOL, "device", "--group",
                                         kGroup,    "--port", kBusPort};
        for (const std::string &a : addrs) {
            argv.push_back("--config");
            argv.push_back(
                scratch_.file(a + ".json", device_config(a, "sensor.temp", alive, "Acme")));
        }
        return std::make_unique<Child>(argv);
    }

    // How many status messages c has seen with this payload.
    static std::size_t status_count(const Client &c, const std::string &payload)
    {
        return c.count([&](const Received_mqtt &r) {
            return r.topic == topic("bridge/status") && r.payload == payload;
        });
    }

    // What a newcomer reads of the retained state: at least n messages,
    // and among them every topic of wanted (a count alone can be made of
    // others: the status, availabilities, Home Assistant's configs).
    std::map<std::string, std::string> retained_state(std::size_t n,
                                                      const std::vector<std::string> &wanted = {})
    {
        Client late(broker_->port(), {topic("#")});
        late.wait_received(n, 10);
        for (const std::string &t : wanted)
            late.wait_for([&](const Received_mqtt &r) { return r.retained && r.topic == t; }, 10);
        // What the broker holds comes at once, after the subscription: the
        // first arrivals; the bridge's live publications are not retained.
        std::map<std::string, std::string> out;
        for (const Received_mqtt &r : late.messages())
            if (r.retained)
                out[r.topic] = r.payload;
        return out;
    }

    static bool object_online(const std::string &payload)
    {
        zorv::Json o = parse(payload);
        return o && json_object_get_boolean(get(o.get(), "online"));
    }

    Scratch scratch_;
    std::unique_ptr<Broker> broker_;
};

TEST_F(RetainedTest, ACleanStopLeavesEveryDeviceOfflineAcknowledged)
{
    constexpr int kDevices = 400;
    Client c(broker_->port(), {topic("bridge/status"), topic("device/+/availability")});
    auto b = bridge();
    ASSERT_TRUE(eventually([&] { return status_count(c, "online") > 0; }, 10));
    Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
    for (int i = 0; i < kDevices; ++i) {
        raw_send(raw, raw_alive(made_up(i), 600));
        if (i % 50 == 49)
            usleep(5000);
    }
    close(raw.sfd);
    auto online = [&] {
        std::set<std::string> seen;
        for (const Received_mqtt &r : c.messages())
            if (r.payload == "online" && r.topic != topic("bridge/status"))
                seen.insert(r.topic);
        return seen.size();
    };
    ASSERT_TRUE(eventually([&] { return online() == kDevices; }, 15)) << online();

    auto stopped = std::chrono::steady_clock::now();
    zorv::Json s = stop_bridge_of(*b);
    // Bounded: the acknowledgements are waited for, not for ever.
    EXPECT_LT(seconds_since(stopped), 7.0);
    EXPECT_EQ(counter(s, "devices"), kDevices);
    EXPECT_EQ(b->err().find("not acknowledged"), std::string::npos) << b->err();

    auto state = retained_state(2 * kDevices + 4);
    int objects_offline = 0, availabilities_offline = 0;
    for (int i = 0; i < kDevices; ++i) {
        std::string t = topic("device/" + made_up(i));
        ASSERT_TRUE(state.count(t)) << t;
        objects_offline += object_online(state[t]) ? 0 : 1;
        availabilities_offline += state[t + "/availability"] == "offline" ? 1 : 0;
    }
    EXPECT_EQ(objects_offline, kDevices);
    EXPECT_EQ(availabilities_offline, kDevices);
    EXPECT_EQ(state[topic("bridge/status")], "offline");
}

TEST_F(RetainedTest, ARestartTimesOutAndForgetsWhatTheLastRunLeft)
{
    // Two devices live on; three were heard once, for 4 s, and are gone.
    const std::vector<std::string> live = {made_up(1), made_up(2)};
    const std::vector<std::string> dead = {made_up(11), made_up(12), made_up(13)};
    auto d = devices(live, 1);
    auto first = bridge({"--forget", "2"});
    {
        Client c(broker_->port(), {topic("device/+")});
        // The bridge is on the bus once it published the live devices; each
        // is awaited, since one published after the newcomer below subscribed
        // would come to it live, not retained.
        for (const std::string &a : live)
            ASSERT_TRUE(c.wait_for(
                [&](const Received_mqtt &r) { return r.topic == topic("device/" + a); }, 10))
                << a;
        Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
        for (const std::string &a : dead)
            raw_send(raw, raw_alive(a, 4));
        close(raw.sfd);
        for (const std::string &a : dead)
            ASSERT_TRUE(c.wait_for(
                [&](const Received_mqtt &r) { return r.topic == topic("device/" + a); }, 10))
                << a;
    }
    // Killed: what it left retained says that all five are online.
    std::map<std::string, double> first_heard;
    {
        std::vector<std::string> wanted;
        for (const std::string &a : live)
            wanted.push_back(topic("device/" + a));
        auto state = retained_state(5, wanted);
        for (const std::string &a : live) {
            zorv::Json o = parse(state[topic("device/" + a)]);
            ASSERT_TRUE(o) << a;
            first_heard[a] = json_object_get_double(get(o.get(), "firstHeard"));
        }
    }
    first.reset();

    Client c(broker_->port(), {topic("device/+"), topic("device/+/availability")});
    auto second = bridge({"--forget", "2"});
    // The dead ones go offline at the end of their 4 s, then away.
    for (const std::string &a : dead) {
        EXPECT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic == topic("device/" + a + "/availability") && r.payload == "offline";
            },
            10))
            << a;
        EXPECT_TRUE(c.wait_for(
            [&](const Received_mqtt &r) {
                return r.topic == topic("device/" + a) && r.payload.empty();
            },
            10))
            << a;
    }
    std::vector<std::string> wanted;
    for (const std::string &a : live)
        wanted.push_back(topic("device/" + a));
    auto state = retained_state(live.size() * 2, wanted);
    for (const std::string &a : dead)
        EXPECT_EQ(state.count(topic("device/" + a)), 0u) << a;
    for (const std::string &a : live) {
        zorv::Json o = parse(state[topic("device/" + a)]);
        ASSERT_TRUE(o) << a;
        EXPECT_TRUE(json_object_get_boolean(get(o.get(), "online"))) << a;
        // Known since the first run, not since the restart.
        EXPECT_DOUBLE_EQ(json_object_get_double(get(o.get(), "firstHeard")), first_heard[a]) << a;
    }
    zorv::Json s = stop_bridge_of(*second);
    EXPECT_GE(counter(s, "devicesReadBack"), 5);
    EXPECT_EQ(counter(s, "devicesForgotten"), 3);
}

// A broker from which a restart reads nothing back (here mosquitto started
// again with nothing retained; RabbitMQ's store answers no wildcard): with
// --state-file the bridge killed outright comes back with its table, and a
// device that died meanwhile goes offline; a clean stop leaves the file
// saying so.
TEST_F(RetainedTest, AStateFileKeepsTheTableWhereTheBrokerKeepsNothing)
{
    const std::string live = made_up(21);
    const std::string dead = made_up(22);
    const std::string state = scratch_.path() + "/bridge.state";
    auto d = devices({live}, 1);
    auto first = bridge({"--state-file", state});
    Zorv_businfo_t raw = join_or_fail(kGroup, kBusPort);
    auto file_holds = [&](const std::string &addr, const char *online) {
        std::ifstream in(state);
        std::string line;
        while (std::getline(in, line))
            if (line.find(addr) != std::string::npos &&
                line.find(std::string("\"online\":") + online) != std::string::npos)
                return true;
        return false;
    };
    // Written within its 5 s once both were heard (the dead one once, for
    // 4 s, sent again until the file has it).
    ASSERT_TRUE(eventually(
        [&] {
            raw_send(raw, raw_alive(dead, 4));
            return file_holds(live, "true") && file_holds(dead, "true");
        },
        15));
    close(raw.sfd);
    first.reset();
    ASSERT_TRUE(broker_->restart()) << broker_->reason();

    Client c(broker_->port(), {topic("device/+"), topic("device/+/availability")});
    auto second = bridge({"--state-file", state});
    EXPECT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) {
            return r.topic == topic("device/" + dead + "/availability") && r.payload == "offline";
        },
        15));
    EXPECT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) {
            return r.topic == topic("device/" + live) && object_online(r.payload);
        },
        10));
    zorv::Json s = stop_bridge_of(*second);
    EXPECT_EQ(counter(s, "devicesReadBack"), 2);
    EXPECT_TRUE(file_holds(live, "false"));
    EXPECT_TRUE(file_holds(dead, "false"));
}

// A state file that cannot be written is said, and the bridge goes on.
TEST_F(RetainedTest, AStateFileThatCannotBeWrittenIsSaid)
{
    auto b = bridge({"--state-file", scratch_.path() + "/missing/bridge.state"});
    Client c(broker_->port(), {topic("bridge/status")});
    EXPECT_TRUE(c.wait_for([](const Received_mqtt &r) { return r.payload == "online"; }, 10));
    EXPECT_TRUE(eventually(
        [&] {
            return b->err().find("warning: the state file cannot be written") != std::string::npos;
        },
        10))
        << b->err();
    stop_bridge_of(*b);
}

TEST_F(RetainedTest, ToolRunsLeaveNoRetainedObject)
{
    const std::string device = made_up(1);
    auto d = devices({device}, 30);
    Client c(broker_->port(), {topic("#")});
    auto b = bridge();
    ASSERT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) {
            return r.topic == topic("device/" + device) &&
                   r.payload.find("Acme") != std::string::npos;
        },
        10));
    const std::vector<std::vector<std::string>> runs = {
        {"discover", "--wait", "1"},
        {"query", "--action", "getDescription", "--to", device, "--wait", "1"},
        {"send", "--type", "request", "--action", "isAlive"},
    };
    for (const auto &run : runs) {
        std::vector<std::string> argv = {ZORV_TOOL};
        argv.insert(argv.end(), run.begin(), run.end());
        for (const char *o : {"--group", kGroup, "--port", kBusPort})
            argv.emplace_back(o);
        Child t(argv);
        EXPECT_GE(t.wait(10), 0) << run[0] << ": " << t.err();
    }
    // The bridge carried the tools' requests: it read them all.
    auto requests = [&] {
        return c.count([&](const Received_mqtt &r) {
            return r.topic.rfind(topic("msg/"), 0) == 0 &&
                   r.topic.find("/request/") != std::string::npos &&
                   r.topic.find(kBridge) == std::string::npos;
        });
    };
    ASSERT_TRUE(eventually([&] { return requests() >= runs.size(); }, 10)) << requests();
    stop_bridge_of(*b);
    auto state = retained_state(4);
    std::size_t objects = 0;
    for (const auto &[t, payload] : state)
        if (t.rfind(topic("device/"), 0) == 0 && !payload.empty())
            ++objects;
    // The device's object and availability, nothing of the tools.
    EXPECT_EQ(objects, 2u);
    EXPECT_EQ(state.count(topic("device/" + device)), 1u);
}

TEST_F(RetainedTest, AGoodbyeSaysOfflineOnceAndNeverOnline)
{
    const std::string device = made_up(3);
    auto d = devices({device}, 30);
    Client c(broker_->port(), {topic("device/+/availability")});
    auto b = bridge();
    std::string avail = topic("device/" + device + "/availability");
    ASSERT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) { return r.topic == avail && r.payload == "online"; }, 10));
    c.clear();
    d->stop();
    ASSERT_TRUE(c.wait_for(
        [&](const Received_mqtt &r) { return r.topic == avail && r.payload == "offline"; }, 10));
    stop_bridge_of(*b);
    std::vector<std::string> said;
    for (const Received_mqtt &r : c.messages())
        if (r.topic == avail)
            said.push_back(r.payload);
    // Each alive answer that the bridge read before the goodbye says
    // "online" again (its query at start and a second later, the device's
    // own announcement): those may come after the first. From the goodbye
    // on, its "offline" alone, and nothing of the clean stop (the device is
    // offline already: not published again).
    auto goodbye = std::find(said.begin(), said.end(), "offline");
    EXPECT_EQ(std::vector<std::string>(goodbye, said.end()), std::vector<std::string>{"offline"})
        << testing::PrintToString(said);
}

// The TCP connections towards port that are established: the broker
// ends one by a FIN (the connection then waits in CLOSE_WAIT for its
// stopped owner) or by a reset (it is gone).
int established_to(int port)
{
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    int n = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            n += remote.size() > 5 && remote.substr(remote.size() - 5) == want && state == "01";
        }
    }
    return n;
}

TEST_F(RetainedTest, AHungBridgeBackWithinTheWillDelayIsNeverOffline)
{
    // The broker gives up on the hung bridge after 1.5 keep-alives; it
    // holds the will for 4 s; the bridge is back well within them.
    constexpr double kDelay = 4;
    Client c(broker_->port(), {topic("bridge/status")});
    auto b = bridge({"--keepalive", "5", "--will-delay", "4"});
    ASSERT_TRUE(eventually([&] { return status_count(c, "online") == 1; }, 10));
    EXPECT_NE(b->err().find("(MQTT 5)"), std::string::npos) << b->err();
    int before = established_to(broker_->port());
    kill(b->pid(), SIGSTOP);
    bool dropped = eventually([&] { return established_to(broker_->port()) < before; }, 20);
    auto at = std::chrono::steady_clock::now();
    kill(b->pid(), SIGCONT);
    ASSERT_TRUE(dropped) << "the broker never left the hung bridge";
    ASSERT_TRUE(eventually([&] { return status_count(c, "online") == 2; }, 10)) << b->err();
    EXPECT_LT(seconds_since(at), kDelay) << "back too late for the test to tell";
    // Past the moment at which the will would have gone out.
    EXPECT_FALSE(c.wait_for([](const Received_mqtt &r) { return r.payload == "offline"; },
                            kDelay + 2 - seconds_since(at)));
    zorv::Json s = stop_bridge_of(*b);
    EXPECT_EQ(counter(s, "connects"), 2);
    EXPECT_EQ(counter(s, "statusCorrected"), 0);
}

TEST_F(RetainedTest, ABridgeKeepsItsIdentityAcrossRestarts)
{
    // Without --as: the address comes from the site, so that Home
    // Assistant finds the same bridge device after a restart.
    auto run = [&] {
        Child b({ZORV_TOOL, "bridge", "--broker", broker_->address(), "--site", kSite, "--group",
                 kGroup, "--port", kBusPort, "--homeassistant"});
        Client c(broker_->port(), {topic("bridge/status")});
        EXPECT_TRUE(eventually([&] { return status_count(c, "online") > 0; }, 10)) << b.err();
        stop_bridge_of(b);
    };
    run();
    run();
    Client late(broker_->port(), {"homeassistant/binary_sensor/+/connectivity/config"});
    ASSERT_TRUE(late.wait_for([](const Received_mqtt &r) { return r.retained; }, 5));
    EXPECT_EQ(late.count([](const Received_mqtt &r) { return r.retained && !r.payload.empty(); }),
              1u);
}

// A broker that takes one session and closes it right after its CONNACK,
// as a RabbitMQ node does whose queue for the client id is on a dead
// node: what the bridge wrote to it before it closed, once it holds
// awaited (at most 10 s) and nothing more came for a moment.
std::string closed_after_connack(int listener, const std::string &awaited)
{
    int fd = -1;
    std::string in;
    char buf[4096];
    // The CONNECT (a connection closed before one is the bridge's probe of
    // the port): its protocol level says which CONNACK to answer with.
    while (in.size() < 9) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return "";
        fd = accept(listener, nullptr, nullptr);
        in.clear();
        ssize_t n = 0;
        while (in.size() < 9 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            in.append(buf, static_cast<std::size_t>(n));
        if (in.size() < 9)
            close(fd);
    }
    bool v5 = in.size() > 8 && in[8] == 5;
    const char connack5[] = {0x20, 0x03, 0x00, 0x00, 0x00};
    const char connack3[] = {0x20, 0x02, 0x00, 0x00};
    send(fd, v5 ? connack5 : connack3, v5 ? sizeof connack5 : sizeof connack3, MSG_NOSIGNAL);
    // What comes until awaited has come (a slow bridge's SUBSCRIBE may take
    // longer than a moment) and a moment after it, then the end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd q{fd, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int wait_ms = in.find(awaited) != std::string::npos ? 300 : static_cast<int>(left.count());
        if (wait_ms <= 0 || poll(&q, 1, wait_ms) != 1)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return in;
}

TEST(RetainedSessions, ASessionClosedRightAfterItsConnackNeverSaysOnline)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    int port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    Child b({ZORV_TOOL, "bridge", "--broker", "127.0.0.1:" + std::to_string(port), "--site", kSite,
             "--group", kGroup, "--port", kBusPort, "--as", kBridge});
    std::string got = closed_after_connack(listener, topic("send"));
    close(listener);
    // It subscribed (its send topic is in a SUBSCRIBE), and published
    // nothing: no status, no heartbeat, no object.
    EXPECT_NE(got.find(topic("send")), std::string::npos) << got.size() << " bytes";
    EXPECT_EQ(got.find("online"), std::string::npos);
    EXPECT_EQ(got.find(topic("bridge/heartbeat")), std::string::npos);
}

TEST(RetainedSessions, ABrokerThatClosesAnMqtt5ConnectIsSpokenToIn311)
{
    // As RabbitMQ 3.10 does: an MQTT 5 CONNECT closed without a word, a
    // 3.1.1 one answered.
    ZORV_REQUIRE_PRIVATE_BUS();
    int port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    Child b({ZORV_TOOL, "bridge", "--broker", "127.0.0.1:" + std::to_string(port), "--site", kSite,
             "--group", kGroup, "--port", kBusPort, "--as", kBridge});
    int levels[2] = {0, 0};
    for (int &level : levels) {
        std::string in;
        while (in.size() < 9) {
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << b.err();
            int fd = accept(listener, nullptr, nullptr);
            char buf[512];
            ssize_t n = 0;
            in.clear();
            while (in.size() < 9 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
                in.append(buf, static_cast<std::size_t>(n));
            if (in.size() >= 9 && in[8] == 4) {
                const char connack[] = {0x20, 0x02, 0x00, 0x00};
                send(fd, connack, sizeof connack, MSG_NOSIGNAL);
            }
            // A connection held open for the 3.1.1 session, closed for 5.
            if (in.size() < 9 || in[8] == 5)
                close(fd);
        }
        level = static_cast<unsigned char>(in[8]);
    }
    close(listener);
    // The first CONNECT in MQTT 5, closed; the next in 3.1.1, at once.
    EXPECT_EQ(levels[0], 5);
    EXPECT_EQ(levels[1], 4);
    EXPECT_TRUE(
        eventually([&] { return b.err().find("does not speak MQTT 5") != std::string::npos; }, 5))
        << b.err();
}

TEST(RetainedReasons, TheBrokersReasonCodeIsInTheLog)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // A broker that takes no anonymous session says why in MQTT 5's words.
    Broker closed("allow_anonymous false\n");
    if (!closed.running())
        GTEST_SKIP() << "no broker: " << closed.reason();
    Child b({ZORV_TOOL, "bridge", "--broker", closed.address(), "--site", kSite, "--group", kGroup,
             "--port", kBusPort, "--as", kBridge});
    EXPECT_TRUE(eventually(
        [&] {
            return b.err().find("the broker refused the session: Not authorized") !=
                   std::string::npos;
        },
        10))
        << b.err();
}

} // namespace
